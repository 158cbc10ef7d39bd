// zyn::rpc::Server: a server of RPC services as its owner sees it: started
// once, reporting what it could not serve, never stopped (Stop is not
// implemented by this library's server). Implemented by ZynRpcServer; made by
// ServerBuilder::BuildStarted. Owned by the caller of BuildStarted and
// deleted through the virtual destructor; Start and Stop may be called from
// any thread.
#pragma once

#include <boost/system/error_code.hpp>

namespace zyn::rpc {

class Server {
 public:
  virtual ~Server() = default;

  // Success when everything asked of the server is served, else the first
  // failure; a second start is refused with operation_in_progress and
  // changes nothing.
  boost::system::error_code Start() { return StartImpl(); }
  // Not implemented: logs and changes nothing.
  void Stop() { StopImpl(); }

 protected:
  virtual boost::system::error_code StartImpl() = 0;
  virtual void StopImpl() = 0;
};

}  // namespace zyn::rpc
