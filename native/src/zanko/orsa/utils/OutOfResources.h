#ifndef ZANKO_ORSA_UTILS_OUTOFRESOURCES_H
#define ZANKO_ORSA_UTILS_OUTOFRESOURCES_H

#include <cerrno>

namespace zanko {
namespace orsa {
namespace utils {

// An error for want of descriptors or memory: it passes once connections
// that end give theirs back, so what failed is tried again later.
inline bool OutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_UTILS_OUTOFRESOURCES_H
