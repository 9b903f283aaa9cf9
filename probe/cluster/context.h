#pragma once

namespace cluster {

// The request context every command carries. The probe only ever passes the
// background one, which is never cancelled and has no deadline, so no command
// is cut short on its account.
class Context {
 public:
  static const Context& Background() {
    static const Context background;
    return background;
  }

 private:
  Context() = default;
};

}  // namespace cluster
