// The test peer's services: the Echo implementation shared with the
// generated-service tests, and a named service without methods.
#pragma once

#include <string>

#include "rpc/connection/rpc_service_method.h"
#include "tests/proto/echo_service.h"

namespace zyn::rpc::peer {

using EchoService = testing::EchoServiceImpl;

// A registered service with no methods: enough for a peer to announce it
// and accept streams to it.
class NamedService : public ServiceBase {
 public:
  explicit NamedService(std::string name) : name_(std::move(name)) { descriptor_.full_name = name_.c_str(); }
  const ServiceDescriptor& service() const override { return descriptor_; }

 private:
  std::string name_;
  ServiceDescriptor descriptor_;
};

}  // namespace zyn::rpc::peer
