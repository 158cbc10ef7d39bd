// The text form of a protobuf message for log lines: every set field on one
// line ("a: 1 b { c: \"x\" }"), the empty text for an empty message. Pure;
// safe from any thread.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace zyn::proto {

std::string ToString(const google::protobuf::Message& message);

}  // namespace zyn::proto
