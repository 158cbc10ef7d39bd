// protoc-gen-zyn: the protoc plugin that generates the RPC service classes
// and client stubs. protoc runs it with `--plugin=protoc-gen-zyn=<path>
// --zyn_out=<dir>`; the request arrives on stdin, the files leave on stdout.
#include <google/protobuf/compiler/plugin.h>

#include "proto/plugin/service_generator.h"

int main(int argc, char* argv[]) {
  zyn::protoc::ServiceGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
