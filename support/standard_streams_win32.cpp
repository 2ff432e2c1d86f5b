#include "support/standard_streams.h"

namespace support {

// A new Windows handle never takes a standard stream's place, so a missing one does no harm
// and is left missing: writes to it fail, and are reported as such.
void open_missing_standard_streams() {}

}  // namespace support
