#ifndef ZANKO_ORSA_GUARDIAN_IAPPALIVEQUERY_H
#define ZANKO_ORSA_GUARDIAN_IAPPALIVEQUERY_H

namespace zanko {
namespace orsa {
namespace guardian {

// Tells whether a protected application is alive. Called only from that
// application's protect thread, with its protect mutex held.
class IAppAliveQuery {
 public:
  virtual bool AliveQuery() = 0;
  virtual ~IAppAliveQuery() {}
};

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IAPPALIVEQUERY_H
