/*
 * Uses protobuf's ShortDebugString, whose output is meant for reading, not parsing.
 */
#include "proto/util/message_text.h"

namespace zyn::proto {

std::string ToString(const google::protobuf::Message& message) { return message.ShortDebugString(); }

}  // namespace zyn::proto
