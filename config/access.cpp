#include "config/config.h"

namespace qel::config {

// No capability is configured: pages may call nothing.
kit::core::AccessTable access_table() {
  return {};
}

}  // namespace qel::config
