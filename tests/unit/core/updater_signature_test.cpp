/*
 * Checks signature handling against the real minisign tool. The suite creates two key pairs and
 * three signatures of one data file once, and its tests read those files, alter single parts and
 * pass them through parse_public_key, parse_signature and verify. Without minisign those tests are
 * skipped, while the malformed text test builds its input by hand and runs anyway.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/base64.hpp"
#include "updater/install.hpp"

namespace {

namespace fs = std::filesystem;
using vx::updater::parse_public_key;
using vx::updater::parse_signature;
using vx::updater::run_program;
using vx::updater::verify;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Counts lines from 0 and ends each with a newline, even if the last had none. An index past the
// end changes no line.
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::istringstream in(text);
  std::string out, l;
  for (int i = 0; std::getline(in, l); ++i) out += (i == index ? line : l) + "\n";
  return out;
}

// Gives an empty string when the text has too few lines.
std::string line_of(const std::string& text, int index) {
  std::istringstream in(text);
  std::string l;
  for (int i = 0; std::getline(in, l); ++i)
    if (i == index) return l;
  return {};
}

// Two key pairs made by minisign itself, and signatures of one data file in both forms.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves dir_ null when the tool cannot be run; SetUp takes that as the signal to skip.
    if (!run_program({"minisign", "-v"})) return;
    std::string tmpl = (fs::temp_directory_path() / "vx-minisign-XXXXXX").string();
    dir_ = new fs::path(::mkdtemp(tmpl.data()));
    const fs::path d = *dir_;
    for (const char* name : {"a", "b"}) {
      // -W makes a key without a password, so neither this step nor the signing below stops at a
      // prompt.
      auto made = run_program({"minisign", "-G", "-W", "-p", (d / (std::string(name) + ".pub")).string(),
                               "-s", (d / (std::string(name) + ".key")).string()});
      ASSERT_TRUE(made) << made.error();
    }
    write_file(d / "data", "package bytes \x01\x02\x03");
    // The -t text becomes the trusted comment, which a later test reads back. With -l the tool
    // signs the data itself instead of its hash.
    auto sign = [&](const char* key, const char* out, bool legacy) {
      std::vector<std::string> argv = {"minisign", "-S", "-s", (d / key).string(), "-m",
                                       (d / "data").string(), "-x", (d / out).string(), "-t",
                                       "release 1.5.0"};
      if (legacy) argv.push_back("-l");
      auto signed_ = run_program(argv);
      ASSERT_TRUE(signed_) << signed_.error();
    };
    sign("a.key", "a.minisig", false);
    sign("a.key", "a-legacy.minisig", true);
    sign("b.key", "b.minisig", false);
  }
  static void TearDownTestSuite() {
    // The null test covers the run where setup stopped early; deleting a null pointer does
    // nothing.
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so file() never sees a null dir_.
    if (!dir_) GTEST_SKIP() << "minisign is not installed (apt-get install minisign)";
  }

  static std::string file(const char* name) { return read_file(*dir_ / name); }
  static std::string data() { return file("data"); }

  static fs::path* dir_;
};
fs::path* Signatures::dir_ = nullptr;

TEST_F(Signatures, AcceptsGoodAndRefusesTampered) {
  const std::string sig_a = file("a.minisig");
  const std::string sig_b = file("b.minisig");
  // Signature of key b, relabelled with key a's id: only the signature check can catch it.
  auto a_sig_bytes = vx::base64::decode(line_of(sig_a, 1));
  auto b_sig_bytes = vx::base64::decode(line_of(sig_b, 1));
  ASSERT_TRUE(a_sig_bytes && b_sig_bytes);
  std::vector<std::uint8_t> relabelled = *b_sig_bytes;
  // The decoded line holds 2 bytes of algorithm, 8 of key id and 64 of signature. Copying bytes 2
  // to 9 changes the id and leaves b's signature as it was.
  std::copy_n(a_sig_bytes->begin() + 2, 8, relabelled.begin() + 2);

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    // Compared as the start of the message, since the keys, and so their ids, are new on each run.
    const char* error;  // nullptr: accepted
  };
  // Three checks can refuse: the key id, the signature over the data, and the second signature
  // that covers the trusted comment. The untrusted comment is covered by none, so changing it must
  // still pass.
  const std::vector<Case> cases = {
      {"prehashed", sig_a, data(), nullptr},
      {"legacy", file("a-legacy.minisig"), data(), nullptr},
      {"base64-wrapped file", vx::base64::encode(sig_a), data(), nullptr},
      {"tampered data", sig_a, data() + "!", "Signature verification failed"},
      {"tampered data, legacy", file("a-legacy.minisig"), "x" + data(), "Signature verification failed"},
      {"other key", sig_b, data(), "Signature was made with key "},
      {"other key under our id", replace_line(sig_b, 1, vx::base64::encode(relabelled)), data(),
       "Signature verification failed"},
      {"tampered trusted comment", replace_line(sig_a, 2, "trusted comment: release 9.9.9"), data(),
       "Trusted comment verification failed"},
      {"untrusted comment changed", replace_line(sig_a, 0, "untrusted comment: anything"), data(), nullptr},
  };
  auto key = parse_public_key(file("a.pub"));
  ASSERT_TRUE(key) << key.error();
  for (const auto& c : cases) {
    auto sig = parse_signature(c.signature);
    // Each altered text is still well formed, so a refusal has to come from verify and not from
    // the parser.
    ASSERT_TRUE(sig) << c.name << ": " << sig.error();
    auto verdict = verify(*key, *sig, c.data);
    if (c.error == nullptr) {
      EXPECT_TRUE(verdict) << c.name << ": " << verdict.error();
    } else {
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error().rfind(c.error, 0), 0u) << c.name << ": " << verdict.error();
    }
  }
}

TEST_F(Signatures, ReadsTheFormsOfThePublicKey) {
  const std::string pub = file("a.pub");
  // As the build setting carries it: the key file in base64.
  const std::string wrapped = vx::base64::encode(pub);
  auto from_file = parse_public_key(pub);
  auto from_line = parse_public_key(line_of(pub, 1));
  auto from_wrapped = parse_public_key(wrapped);
  ASSERT_TRUE(from_file && from_line && from_wrapped);
  EXPECT_EQ(from_file->key, from_wrapped->key);
  EXPECT_EQ(from_file->key_id, from_line->key_id);
  // minisign names the key id in the comment line, without leading zeros.
  std::string id = vx::updater::key_id_text(from_file->key_id);
  // An id text of "00AB12" becomes "AB12".
  id.erase(0, id.find_first_not_of('0'));
  EXPECT_NE(line_of(pub, 0).find(id), std::string::npos) << line_of(pub, 0);
  auto sig = parse_signature(file("a.minisig"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "release 1.5.0");
  EXPECT_FALSE(parse_signature(file("a-legacy.minisig"))->prehashed);
}

TEST(SignatureFormat, RefusesMalformedText) {
  // A key is 42 bytes: 2 of algorithm, 8 of key id and 32 of key.
  const std::string key_line = vx::base64::encode(std::string("Ed") + std::string(40, 'k'));
  // A signature is 74 bytes, 2 + 8 + 64. The filler signs nothing, which is enough because parsing
  // looks only at the form.
  const std::string sig_line = vx::base64::encode(std::string("ED") + std::string(72, 's'));
  const std::string global = vx::base64::encode(std::string(64, 'g'));
  // The unaltered parts must parse, or the refusals below would prove nothing about the one change
  // each makes.
  ASSERT_TRUE(parse_public_key(key_line));
  ASSERT_TRUE(parse_signature("untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n" + global + "\n"));

  // In order: empty text, no base64, one byte short, a wrong algorithm, a third line, and a first
  // line without the "untrusted comment:" label. The elements are all std::string because a braced
  // list in a range-for needs one type.
  for (const std::string& bad :
       {std::string(""), std::string("not base64!"), vx::base64::encode(std::string("Ed") + std::string(39, 'k')),
        vx::base64::encode(std::string("EC") + std::string(40, 'k')),
        "untrusted comment: x\n" + key_line + "\nextra\n", "comment\n" + key_line + "\n"}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
  for (const std::string& bad : {
           "untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n",                 // no global
           "untrusted comment: x\n" + sig_line + "\ncomment: t\n" + global + "\n",        // label
           "untrusted comment: x\n" + vx::base64::encode(std::string("Ex") + std::string(72, 's')) +
               "\ntrusted comment: t\n" + global + "\n",                                    // algorithm
           "untrusted comment: x\n" + vx::base64::encode(std::string("ED") + std::string(71, 's')) +
               "\ntrusted comment: t\n" + global + "\n",                                    // length
           "untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n" +
               vx::base64::encode(std::string(63, 'g')) + "\n",                             // global length
       }) {
    EXPECT_FALSE(parse_signature(bad)) << bad;
  }
}

}  // namespace
