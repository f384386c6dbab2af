#include "base/version.h"

namespace ozmi {

const char* version() { return OZMI_VERSION; }

} // namespace ozmi
