#include "proto/plugin/service_generator.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

namespace zyn::protoc {
namespace {

namespace pb = google::protobuf;
using Vars = std::map<std::string, std::string>;

// "x/y.proto" -> "x/y".
std::string StripProto(const std::string& name) {
  const std::string suffix = ".proto";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    const std::string::size_type end = text.find(separator, start);
    const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// The C++ namespace of a package: "a.b" -> "::a::b".
std::string CppNamespace(const std::string& package) {
  std::string ns;
  for (const std::string& part : Split(package, '.')) ns += "::" + part;
  return ns;
}

// The fully qualified C++ class of a message as protoc's C++ generator names
// it: nested messages are joined with "_".
std::string CppClass(const pb::Descriptor* message) {
  std::string name = message->name();
  for (const pb::Descriptor* outer = message->containing_type(); outer != nullptr; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return CppNamespace(message->file()->package()) + "::" + name;
}

std::string PbHeader(const pb::FileDescriptor* file) { return StripProto(file->name()) + ".pb.h"; }

// The C++ name of a member that holds something of `method`: "SayHello" ->
// "say_hello".
std::string SnakeCase(const std::string& name) {
  std::string out;
  for (std::string::size_type i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0 && name[i - 1] != '_') out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Whether the peer of the serving side sends a stream: such methods get a
// handler per call.
bool ClientStreams(const pb::MethodDescriptor* method) { return method->client_streaming(); }

const char* MethodType(const pb::MethodDescriptor* method) {
  if (method->client_streaming() && method->server_streaming()) return "::zyn::rpc::RMT_BIDI_STREAMING";
  if (method->client_streaming()) return "::zyn::rpc::RMT_CLIENT_STREAMING";
  if (method->server_streaming()) return "::zyn::rpc::RMT_SERVER_STREAMING";
  return "::zyn::rpc::RMT_SIMPLE";
}

const char* MethodKind(const pb::MethodDescriptor* method) {
  if (method->client_streaming() && method->server_streaming()) return "bidirectional streaming";
  if (method->client_streaming()) return "client streaming";
  if (method->server_streaming()) return "server streaming";
  return "unary";
}

Vars MethodVars(const pb::ServiceDescriptor* service, const pb::MethodDescriptor* method) {
  Vars vars;
  vars["service"] = service->name();
  vars["service_full"] = service->full_name();
  vars["method"] = method->name();
  vars["member"] = SnakeCase(method->name());
  vars["method_full"] = service->full_name() + "/" + method->name();
  vars["request"] = CppClass(method->input_type());
  vars["response"] = CppClass(method->output_type());
  vars["request_full"] = method->input_type()->full_name();
  vars["response_full"] = method->output_type()->full_name();
  vars["type"] = MethodType(method);
  vars["kind"] = MethodKind(method);
  return vars;
}

// Names that a method may not take because the generated classes or their
// bases already use them.
bool ReservedMethodName(const std::string& name) {
  static const std::set<std::string> reserved = {
      // The generated classes and their members.
      "Service",
      "Stub",
      "kFullName",
      "kShortName",
      "client_name",
      "endpoint",
      // ServiceBase and StubBase.
      "service",
      "channel",
      "context",
      "service_name",
      "method_prefix",
      "stream_id",
      "SetOnStreamDown",
  };
  return reserved.count(name) != 0;
}

void OpenNamespaces(pb::io::Printer& out, const std::string& package) {
  for (const std::string& part : Split(package, '.')) out.Print("namespace $part$ {\n", "part", part);
  out.Print("\n");
}

void CloseNamespaces(pb::io::Printer& out, const std::string& package) {
  std::vector<std::string> parts = Split(package, '.');
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out.Print("}  // namespace $part$\n", "part", *it);
}

void PrintServiceDeclarations(pb::io::Printer& out, const pb::ServiceDescriptor* service) {
  Vars vars{{"service", service->name()}, {"service_full", service->full_name()}};

  out.Print(vars,
            "// The RPC service $service_full$: its names, the base class of its\n"
            "// implementations (Service) and its client stub (Stub).\n"
            "class $service$ final {\n"
            " public:\n"
            "  static constexpr char kFullName[] = \"$service_full$\";\n"
            "  static constexpr char kShortName[] = \"$service$\";\n"
            "\n"
            "  class Service;\n"
            "  class Stub;\n"
            "\n"
            "  $service$() = delete;\n"
            "};\n"
            "\n");

  // The service base class.
  out.Print(vars,
            "// The base of an implementation of $service_full$. Register an\n"
            "// instance with zyn::rpc::RpcServiceRegistry::RegisterService; it must\n"
            "// outlive its registration. Override the methods it serves; the others\n"
            "// refuse their calls with UNIMPLEMENTED. Handlers run on the serving\n"
            "// provider's user dispatcher.\n"
            "class $service$::Service : public ::zyn::rpc::ServiceBase {\n"
            " public:\n"
            "  Service();\n"
            "  ~Service() override;\n"
            "  Service(const Service&) = delete;\n"
            "  Service& operator=(const Service&) = delete;\n"
            "\n"
            "  // The full name \"$service_full$\" and the method descriptors.\n"
            "  const ::zyn::rpc::ServiceDescriptor& service() const final;\n");
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    Vars mv = MethodVars(service, method);
    out.Print("\n");
    if (ClientStreams(method)) {
      out.Print(mv,
                "  // $method$ ($kind$): a new handler for one call, or null to refuse\n"
                "  // it with UNIMPLEMENTED.\n"
                "  virtual std::unique_ptr<::zyn::rpc::StreamHandler<$request$, $response$>> $method$();\n");
    } else {
      out.Print(mv,
                "  // $method$ ($kind$): handles one request and answers through\n"
                "  // `responder`, now or later. A non-SUCCESS result ends the call with it.\n"
                "  virtual ::zyn::rpc::Status $method$(const ::zyn::rpc::ServerContext& context,\n"
                "      const $request$& request, ::zyn::rpc::Responder<$response$> responder);\n");
    }
  }
  out.Print("\n private:\n");
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    if (ClientStreams(method)) continue;
    out.Print(MethodVars(service, method),
              "  ::zyn::rpc::generated::SingleRequestHandler<Service, $request$, $response$> $member$_handler_;\n");
  }
  for (int i = 0; i < service->method_count(); ++i) {
    out.Print(MethodVars(service, service->method(i)), "  ::zyn::rpc::RpcServiceMethod $member$_method_;\n");
  }
  out.Print(
      "  ::zyn::rpc::ServiceDescriptor descriptor_;\n"
      "};\n"
      "\n");

  // The client stub.
  out.Print(vars,
            "// The client stub of $service_full$: a copyable handle whose copies share\n"
            "// one channel (stream), closed when the last copy goes. Each call\n"
            "// operation starts a call and returns its handle; the results go to the\n"
            "// observer (not owned) on the provider's user dispatcher, CallStatus last.\n"
            "// The handle of a call whose client sends a stream carries that stream:\n"
            "// Send one request at a time, then Done (or Complete with the last one),\n"
            "// or Cancel. The operations without a context use the stub's own.\n"
            "// Copies may be used from several threads; assigning to a stub while\n"
            "// another thread uses that same object is not safe.\n"
            "class $service$::Stub : public ::zyn::rpc::StubBase {\n"
            " public:\n"
            "  static constexpr char kFullName[] = \"$service_full$\";\n"
            "  static constexpr char kShortName[] = \"$service$\";\n"
            "\n"
            "  // A stub on `channel`, a stream opened for \"$service_full$\", whose calls\n"
            "  // carry `context` unless given their own. `client_name` and `endpoint`\n"
            "  // say who made it and where it leads.\n"
            "  Stub(std::string client_name, std::string endpoint, const ::zyn::rpc::ClientContext& context,\n"
            "       std::shared_ptr<::zyn::rpc::CallChannel> channel);\n"
            "\n"
            "  const std::string& client_name() const { return client_name_; }\n"
            "  const std::string& endpoint() const { return endpoint_; }\n");
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    Vars mv = MethodVars(service, method);
    out.Print("\n");
    if (ClientStreams(method)) {
      out.Print(mv,
                "  // $method$ ($kind$): opens the call; send $request_full$ messages\n"
                "  // through the handle. The peer learns of the call with the first one.\n"
                "  ::zyn::rpc::CallChannel::CallHandle $method$(const ::zyn::rpc::ClientContext& context,\n"
                "      ::zyn::rpc::CallObserver<$response$>* observer) const;\n"
                "  ::zyn::rpc::CallChannel::CallHandle $method$(\n"
                "      ::zyn::rpc::CallObserver<$response$>* observer) const;\n");
    } else {
      out.Print(mv,
                "  // $method$ ($kind$): sends `request` as the whole of this side.\n"
                "  ::zyn::rpc::CallChannel::CallHandle $method$(const ::zyn::rpc::ClientContext& context,\n"
                "      const $request$& request, ::zyn::rpc::CallObserver<$response$>* observer) const;\n"
                "  ::zyn::rpc::CallChannel::CallHandle $method$(const $request$& request,\n"
                "      ::zyn::rpc::CallObserver<$response$>* observer) const;\n");
    }
  }
  out.Print(
      "\n"
      " private:\n"
      "  std::string client_name_;\n"
      "  std::string endpoint_;\n"
      "};\n"
      "\n");
}

void PrintServiceDefinitions(pb::io::Printer& out, const pb::ServiceDescriptor* service) {
  Vars vars{{"service", service->name()}, {"service_full", service->full_name()}};

  // Method descriptions, one per method and side; function statics so that
  // they exist before any use, whatever the order of static initialisation.
  out.Print("namespace {\n\n");
  for (int i = 0; i < service->method_count(); ++i) {
    Vars mv = MethodVars(service, service->method(i));
    for (const auto& [side, enumerator] : {std::pair{"Client", "CLIENT"}, std::pair{"Server", "SERVER"}}) {
      mv["side"] = side;
      mv["side_enumerator"] = enumerator;
      out.Print(mv,
                "const ::zyn::rpc::RpcMethod& $service$_$method$_$side$() {\n"
                "  static const ::zyn::rpc::RpcMethod method(\"$service_full$\", \"$request_full$\",\n"
                "      \"$response_full$\", \"$method$\", \"$method_full$\", $type$,\n"
                "      ::zyn::rpc::CallSide::$side_enumerator$);\n"
                "  return method;\n"
                "}\n"
                "\n");
    }
  }
  out.Print("}  // namespace\n\n");

  // Service.
  out.Print(vars, "$service$::Service::Service()");
  const char* separator = "\n    : ";
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    if (ClientStreams(method)) continue;
    Vars mv = MethodVars(service, method);
    mv["sep"] = separator;
    out.Print(mv, "$sep$$member$_handler_(this, &Service::$method$)");
    separator = ",\n      ";
  }
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    Vars mv = MethodVars(service, method);
    mv["sep"] = separator;
    if (ClientStreams(method)) {
      out.Print(mv,
                "$sep$$member$_method_($service$_$method$_Server(),\n"
                "          ::zyn::rpc::generated::StreamHandlerFactory<::zyn::rpc::StreamHandler<$request$, "
                "$response$>>(\n"
                "              [this] { return $method$(); }, \"$method_full$\"))");
    } else {
      out.Print(mv, "$sep$$member$_method_($service$_$method$_Server(), &$member$_handler_)");
    }
    separator = ",\n      ";
  }
  out.Print(" {\n  descriptor_.full_name = kFullName;\n");
  if (service->method_count() > 0) {
    out.Print("  descriptor_.methods = {");
    for (int i = 0; i < service->method_count(); ++i) {
      Vars mv = MethodVars(service, service->method(i));
      mv["sep"] = i == 0 ? "" : ", ";
      out.Print(mv, "$sep$&$member$_method_");
    }
    out.Print("};\n");
  }
  out.Print(vars,
            "}\n"
            "\n"
            "$service$::Service::~Service() = default;\n"
            "\n"
            "const ::zyn::rpc::ServiceDescriptor& $service$::Service::service() const { return descriptor_; }\n");
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    Vars mv = MethodVars(service, method);
    out.Print("\n");
    if (ClientStreams(method)) {
      out.Print(mv,
                "std::unique_ptr<::zyn::rpc::StreamHandler<$request$, $response$>> $service$::Service::$method$() {\n"
                "  return nullptr;\n"
                "}\n");
    } else {
      out.Print(mv,
                "::zyn::rpc::Status $service$::Service::$method$(const ::zyn::rpc::ServerContext&,\n"
                "    const $request$&, ::zyn::rpc::Responder<$response$>) {\n"
                "  return ::zyn::rpc::generated::Unimplemented(\"$method_full$\");\n"
                "}\n");
    }
  }
  out.Print("\n");

  // Stub.
  out.Print(vars,
            "$service$::Stub::Stub(std::string client_name, std::string endpoint,\n"
            "    const ::zyn::rpc::ClientContext& context, std::shared_ptr<::zyn::rpc::CallChannel> channel)\n"
            "    : ::zyn::rpc::StubBase(kFullName, std::string(kFullName) + \"/\", context, std::move(channel)),\n"
            "      client_name_(std::move(client_name)),\n"
            "      endpoint_(std::move(endpoint)) {}\n");
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    Vars mv = MethodVars(service, method);
    out.Print("\n");
    if (ClientStreams(method)) {
      out.Print(mv,
                "::zyn::rpc::CallChannel::CallHandle $service$::Stub::$method$(const ::zyn::rpc::ClientContext& "
                "context,\n"
                "    ::zyn::rpc::CallObserver<$response$>* observer) const {\n"
                "  return ::zyn::rpc::generated::StartCall(*this, $service$_$method$_Client(), context, observer);\n"
                "}\n"
                "\n"
                "::zyn::rpc::CallChannel::CallHandle $service$::Stub::$method$(\n"
                "    ::zyn::rpc::CallObserver<$response$>* observer) const {\n"
                "  return $method$(*shared_context(), observer);\n"
                "}\n");
    } else {
      out.Print(mv,
                "::zyn::rpc::CallChannel::CallHandle $service$::Stub::$method$(const ::zyn::rpc::ClientContext& "
                "context,\n"
                "    const $request$& request, ::zyn::rpc::CallObserver<$response$>* observer) const {\n"
                "  ::zyn::rpc::CallChannel::CallHandle call =\n"
                "      ::zyn::rpc::generated::StartCall(*this, $service$_$method$_Client(), context, observer);\n"
                "  if (call) call->Send(&request);\n"
                "  return call;\n"
                "}\n"
                "\n"
                "::zyn::rpc::CallChannel::CallHandle $service$::Stub::$method$(const $request$& request,\n"
                "    ::zyn::rpc::CallObserver<$response$>* observer) const {\n"
                "  return $method$(*shared_context(), request, observer);\n"
                "}\n");
    }
  }
  out.Print("\n");
}

bool CheckFile(const pb::FileDescriptor* file, std::string* error) {
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file->service(s);
    std::set<std::string> members;
    for (int m = 0; m < service->method_count(); ++m) {
      const std::string& name = service->method(m)->name();
      if (ReservedMethodName(name)) {
        *error = file->name() + ": method " + service->full_name() + "." + name +
                 " has a name that the generated classes reserve";
        return false;
      }
      // Two methods whose member names coincide ("GetX" and "Get_x").
      if (!members.insert(SnakeCase(name)).second) {
        *error = file->name() + ": methods of " + service->full_name() + " collide on " + SnakeCase(name);
        return false;
      }
    }
  }
  return true;
}

void GenerateHeader(const pb::FileDescriptor* file, pb::io::Printer& out) {
  out.Print(
      "// Generated by protoc-gen-zyn from $file$. Do not edit.\n"
      "//\n"
      "// The RPC service classes and client stubs of the services of package\n"
      "// $package$; the messages are in $pb$.\n"
      "#pragma once\n"
      "\n"
      "#include <memory>\n"
      "#include <string>\n"
      "\n",
      "file", file->name(), "package", file->package().empty() ? "(none)" : file->package(), "pb", PbHeader(file));
  std::set<std::string> includes = {PbHeader(file)};
  for (int s = 0; s < file->service_count(); ++s) {
    for (int m = 0; m < file->service(s)->method_count(); ++m) {
      includes.insert(PbHeader(file->service(s)->method(m)->input_type()->file()));
      includes.insert(PbHeader(file->service(s)->method(m)->output_type()->file()));
    }
  }
  if (file->service_count() > 0) includes.insert("rpc/connection/service_support.h");
  for (const std::string& include : includes) out.Print("#include \"$include$\"\n", "include", include);
  if (file->service_count() == 0) return;
  out.Print("\n");
  OpenNamespaces(out, file->package());
  for (int s = 0; s < file->service_count(); ++s) PrintServiceDeclarations(out, file->service(s));
  CloseNamespaces(out, file->package());
}

void GenerateSource(const pb::FileDescriptor* file, pb::io::Printer& out) {
  const std::string header = StripProto(file->name()) + ".zyn.h";
  out.Print("// Generated by protoc-gen-zyn from $file$. Do not edit.\n", "file", file->name());
  // Quoted with the file's own base name only, so that it is found next to
  // this file and its warnings are not hidden behind a system include path.
  const std::vector<std::string> parts = Split(header, '/');
  out.Print("#include \"$header$\"\n", "header", parts.empty() ? header : parts.back());
  if (file->service_count() == 0) return;
  out.Print("\n#include <utility>\n\n");
  OpenNamespaces(out, file->package());
  for (int s = 0; s < file->service_count(); ++s) PrintServiceDefinitions(out, file->service(s));
  CloseNamespaces(out, file->package());
}

}  // namespace

bool ServiceGenerator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                                pb::compiler::GeneratorContext* context, std::string* error) const {
  if (!parameter.empty()) {
    *error = "protoc-gen-zyn takes no options (got \"" + parameter + "\")";
    return false;
  }
  if (!CheckFile(file, error)) return false;
  const std::string base = StripProto(file->name());
  {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> stream(context->Open(base + ".zyn.h"));
    pb::io::Printer out(stream.get(), '$');
    GenerateHeader(file, out);
    if (out.failed()) {
      *error = "failed to write " + base + ".zyn.h";
      return false;
    }
  }
  {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> stream(context->Open(base + ".zyn.cc"));
    pb::io::Printer out(stream.get(), '$');
    GenerateSource(file, out);
    if (out.failed()) {
      *error = "failed to write " + base + ".zyn.cc";
      return false;
    }
  }
  return true;
}

}  // namespace zyn::protoc
