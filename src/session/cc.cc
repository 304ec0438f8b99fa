#include "session/cc.h"

namespace mirvak::session {

// Out of line so that the interface's vtable has one home.
congestionControl::~congestionControl() = default;

}  // namespace mirvak::session
