/*
 * Runs the application with default settings.
 */
#include "src/app.h"

int main() {
  // Does not return: start ends the process itself.
  qel::start(qel::config::Settings{});
}
