// The appliance-info reader on arbitrary file contents: no crash, no
// undefined behaviour, and a file it accepts is written back (atomically,
// by the writer) into one that reads as the same hubs.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/make_shared.hpp>

#include "logging/logger.h"
#include "proxy/mpa/aph_config.h"
#include "proxy/mpa/log.h"

namespace {

// Made once by LLVMFuzzerInitialize; each input then overwrites the same file in it.
std::string dir;

// Aborts so that the fuzzer records a broken expectation as a crash, also in builds where assert
// is disabled.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zyn::mpa::library_log_level = zyn::FATAL;
  char pattern[] = "/tmp/zyn-fuzz-aph-XXXXXX";
  Check(::mkdtemp(pattern) != nullptr);
  dir = pattern;
  std::atexit([] { std::filesystem::remove_all(dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte only selects the IPv6 answer and the rest is the file, so a one-byte input
  // tests an empty file.
  if (size == 0 || size > 100000) return 0;
  const bool ipv6 = (data[0] & 1) != 0;
  const std::string path = dir + "/appliance-info.xml";
  {
    // The inner scope closes the stream, which flushes the file before the reader opens it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto cache = boost::make_shared<zyn::mpa::IntentCertCache>();
  zyn::mpa::AphConfigManager first(cache, path, [ipv6] { return ipv6; });
  // Refusing the file is a valid outcome; only accepted ones go through the round trip.
  if (!first.ReadAphConfigFile()) return 0;
  const zyn::mpa::AphInfoList hubs = first.GetCluster()->GetAphList();
  Check(!hubs.empty());
  Check(first.Serialize());

  // A new manager with its own cache, so the result comes from the written file and not from state
  // held by the first. The IPv6 answer stays the same to keep the two reads comparable.
  zyn::mpa::AphConfigManager second(boost::make_shared<zyn::mpa::IntentCertCache>(), path, [ipv6] { return ipv6; });
  Check(second.ReadAphConfigFile());
  const zyn::mpa::AphInfoList again = second.GetCluster()->GetAphList();
  Check(again.size() == hubs.size());
  // The size check above keeps again[i] in range. Hubs must return in the same order; of their
  // entities only the number is compared.
  for (size_t i = 0; i < hubs.size(); ++i) {
    Check(again[i].endpoint == hubs[i].endpoint);
    Check(again[i].uuid == hubs[i].uuid);
    Check(again[i].entities.size() == hubs[i].entities.size());
  }
  return 0;
}
