/*
 * Converts controller uuids between 16 raw bytes and hyphenated hex text, and turns the endpoint
 * text of a listed controller into an Endpoint. ListedCcpEndpoint relies on the implementation's
 * IsKnownCcpUuid for the lookup and adds only the log entry and the conversion.
 */
#include "proxy/ccp/controller_config.h"

#include "proxy/ccp/log.h"

namespace zyn::ZynProxy {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UuidToText(const std::array<uint8_t, 16>& uuid) {
  static const char* kDigits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[uuid[i] >> 4];
    text += kDigits[uuid[i] & 0xf];
  }
  return text;
}

std::array<uint8_t, 16> UuidFromText(const std::string& text) {
  std::array<uint8_t, 16> uuid{};
  if (text.size() != 36) return {};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    // Hyphens sit at offsets 8, 13, 18 and 23. The other 32 characters are taken in pairs, so a
    // well-formed text fills exactly 16 bytes; "aF" gives 10 << 4 | 15 = 175.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return {};
      ++i;
      continue;
    }
    const int high = HexValue(text[i]);
    const int low = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    if (high < 0 || low < 0) return {};
    uuid[byte++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

std::optional<zyn::net::Endpoint> ControllerConfig::ListedCcpEndpoint(const std::string& uuid) {
  std::string endpoint_text;
  if (!IsKnownCcpUuid(uuid, endpoint_text)) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0104").put("Fail to get endpoint for uuid %s", uuid.c_str());
    return std::nullopt;
  }
  return zyn::net::Endpoint(endpoint_text);
}

}  // namespace zyn::ZynProxy
