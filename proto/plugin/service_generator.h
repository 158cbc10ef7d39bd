// zyn::protoc::ServiceGenerator: the protoc code generator that writes the
// RPC service classes and client stubs of a .proto file.
//
// For `x/y.proto` it writes `x/y.zyn.h` and `x/y.zyn.cc` next to protoc's
// `x/y.pb.h`. For every service `S` of package `a.b` they hold, in namespace
// `a::b`, a class `S` with the compile-time names `S::kFullName` ("a.b.S")
// and `S::kShortName` ("S"), the service base class `S::Service` (derived
// from zyn::rpc::ServiceBase) with one virtual handler per method, and the
// client stub `S::Stub` (derived from zyn::rpc::StubBase) with one call
// operation per method (rpc/connection/service_support.h has the pieces both
// build on). A file without services gets the two files all the same, so
// that a build can name its outputs before it runs.
//
// Stateless: Generate may be called for several files, from one thread.
#pragma once

#include <string>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

namespace zyn::protoc {

class ServiceGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;

  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace zyn::protoc
