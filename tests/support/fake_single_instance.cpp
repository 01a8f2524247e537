// The single-instance plugin of the window shell without a display: every process is the first
// instance and no later start ever arrives, so tests of the application's logic never meet
// another test's instance.
#include "kit/single_instance.h"

namespace kit {

struct SingleInstance::Impl {
  SecondInstanceHandler handler;
  Role role = Role::undecided;
};

SingleInstance::SingleInstance(SecondInstanceHandler on_second_instance)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(on_second_instance);
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::role() const {
  return impl_->role;
}

Result<void> SingleInstance::setup(const AppHandle& /*app*/) {
  impl_->role = Role::first;
  return {};
}

void SingleInstance::on_event(const AppHandle& /*app*/, const RunEvent& /*event*/) {}

}  // namespace kit
