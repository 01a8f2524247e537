#!/bin/sh
# Builds the URL parser's libFuzzer target with clang (ASan + UBSan) and runs it.
# Usage: fuzz/run-url-fuzzer.sh [SECONDS]   (default 300; one job, to leave the other core free)
# The corpus lives in build/fuzz/corpus, seeded from the WPT inputs and kept between runs.
set -eu
seconds="${1:-300}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"

# GCC 12's <expected> needs clang 16 (Debian 12: clang-16 libclang-rt-16-dev).
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DQEL_FUZZ=ON >/dev/null
cmake --build "$build" -j 2

corpus="$build/corpus"
if [ ! -d "$corpus" ]; then
  mkdir -p "$corpus"
  # One seed file per WPT case: "input" or "input<TAB>base".
  node -e '
    const fs = require("fs");
    const [data, dir] = process.argv.slice(1);
    JSON.parse(fs.readFileSync(data, "utf8")).filter((c) => typeof c === "object")
      .forEach((c, i) => fs.writeFileSync(`${dir}/wpt-${i}`,
        c.base === null ? c.input : `${c.input}\t${c.base}`));
  ' "$root/tests/data/url/urltestdata.json" "$corpus"
fi

"$build/url_fuzzer" "$corpus" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1
echo "corpus: $(ls "$corpus" | wc -l) files"
