// Where the platform has no sink beside the store (Windows: the running
// module follows the store itself).
#include "ui/live_session.h"

namespace velcvx::tools::ui {

DeviceSink systemDeviceSink() { return {}; }

}  // namespace velcvx::tools::ui
