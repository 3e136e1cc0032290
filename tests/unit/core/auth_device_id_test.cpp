/*
 * Checks the SHA-256 digest and the device identifier built on it: the trimmed text of the first
 * readable machine-id file, a hyphen and the host name, hashed into 64 lower-case hex digits. The
 * fixture writes such files to a temporary folder and hands them over as DeviceSources with a
 * fixed host name, while the last test uses the system's own sources.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "auth/device_id.hpp"
#include "auth/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using vx::auth::DeviceSources;

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The lengths probe the padding. 64 bytes fill one block exactly, so the padding needs a block
  // of its own; 1000000 bytes are 15625 full blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: two-block tail
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(vx::auth::sha256_hex(c.input), c.digest) << c.input.size();
}

class DeviceIdTest : public ::testing::Test {
 protected:
  DeviceIdTest() {
    std::string pattern = (fs::temp_directory_path() / "vx-device-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
  }
  ~DeviceIdTest() override { fs::remove_all(dir); }

  fs::path file(const std::string& name, std::string_view content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  }

  // The lambda holds its own copy of host, so the returned sources do not depend on the argument's
  // lifetime.
  DeviceSources sources(std::vector<fs::path> files, std::optional<std::string> host) {
    return DeviceSources{std::move(files), [host] { return host; }};
  }

  fs::path dir;
};

TEST_F(DeviceIdTest, MachineIdComesFromTheFirstReadableFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("" name: missing)
    std::string machine_id;
  };
  // A file that is missing or not UTF-8 is passed over, but a blank one ends the search with an
  // empty id. The NUL row gives its length, 10, because the literal would otherwise end after 8
  // characters.
  const Case cases[] = {
      {"first file", {{"a", "4c4c4544\n"}, {"b", "other"}}, "4c4c4544"},
      {"first missing", {{"", ""}, {"b", " other\r\n"}}, "other"},
      {"first not UTF-8", {{"a", "\xFF\xFE"}, {"b", "other"}}, "other"},
      {"trailing NULs", {{"a", std::string("4c4c4544\0\0", 10)}}, "4c4c4544"},
      {"blank is kept empty", {{"a", " \n"}, {"b", "other"}}, ""},
      {"none readable", {{"", ""}, {"", ""}}, "vexamora-device"},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> paths;
    int n = 0;
    for (const auto& [name, content] : c.files) {
      // n gives each missing path a different name.
      paths.push_back(name.empty() ? dir / ("missing" + std::to_string(n++)) : file(name, content));
    }
    EXPECT_EQ(vx::auth::read_machine_id(paths), c.machine_id) << c.name;
  }
  EXPECT_EQ(vx::auth::kFallbackMachineId.size(), 15u);
}

TEST_F(DeviceIdTest, IdentifierDigestsMachineIdAndHostName) {
  const fs::path id = file("id", "abc123\n");
  EXPECT_EQ(vx::auth::get_device_id(sources({id}, "Host-1")), vx::auth::sha256_hex("abc123-Host-1"));
  // The host name's case is kept, so Host-1 and host-1 are different devices.
  EXPECT_NE(vx::auth::get_device_id(sources({id}, "host-1")), vx::auth::get_device_id(sources({id}, "Host-1")));
  EXPECT_EQ(vx::auth::get_device_id(sources({id}, std::nullopt)), vx::auth::sha256_hex("abc123-unknown-host"));
  // A blank machine id leaves just the hyphen in front of the host name.
  EXPECT_EQ(vx::auth::get_device_id(sources({file("blank", "  ")}, "h")), vx::auth::sha256_hex("-h"));
  EXPECT_EQ(vx::auth::get_device_id(sources({dir / "missing"}, "h")), vx::auth::sha256_hex("vexamora-device-h"));
}

TEST_F(DeviceIdTest, TheSystemsIdentifierIsStableLowerCaseHex) {
  const std::string first = vx::auth::get_device_id();
  EXPECT_EQ(first, vx::auth::get_device_id());
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto host = vx::auth::system_host_name();
  ASSERT_TRUE(host.has_value());
  // Rebuilds the identifier from the default file list and the real host name, which ties the call
  // without arguments to the same formula.
  EXPECT_EQ(first, vx::auth::sha256_hex(vx::auth::read_machine_id(DeviceSources{}.machine_id_files) + "-" + *host));
}

}  // namespace
