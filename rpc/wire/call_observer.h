// zyn::rpc::CallObserver<Response>: what the user of a typed client call
// derives from to receive its results. The generated stubs' adapters call it
// on the provider's user dispatcher, one operation at a time; CallStatus is
// the last operation on the observer, so an observer made for one call may
// deliver its result there and then destroy itself.
#pragma once

#include "rpc/wire/status.h"

namespace zyn::rpc {

template <class Response>
class CallObserver {
 public:
  virtual ~CallObserver() = default;

  // One response message of the call arrived.
  virtual void Next(const Response& response) = 0;
  // The peer's final status arrived. Observers that do not care keep this.
  virtual void RemoteStatus(const Status& status) { (void)status; }
  // The call ended with `status`.
  virtual void CallStatus(const Status& status) = 0;
};

}  // namespace zyn::rpc
