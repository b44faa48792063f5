// ML-KEM-768 and ML-DSA-65 against the Wycheproof and CCTV vectors in data/
// (see data/SOURCES.md) and the accumulated SHAKE-128 digests.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/keccak.h"
#include "crypto/mldsa.h"
#include "crypto/mlkem.h"
#include "crypto/mlkem_internal.h"

namespace quarn::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the directory from the macro QUARN_PQ_DATA_DIR, fixed when the test is built, with a bare
// file name.
std::string data_path(const std::string& name) { return std::string(QUARN_PQ_DATA_DIR) + "/" + name; }

// Reads in binary mode, so bytes arrive untranslated. A file that cannot be opened gives an empty
// string and no error here: `load` reports that itself, while `read_cctv` returns an empty map and
// leaves it to its callers' checks.
std::string read_file(const std::string& name) {
  std::ifstream in(data_path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes two digits per byte: "a7" gives 10 << 4 | 7 = 0xa7. The bound `i + 1 < size` keeps the
// second digit in range and leaves an empty string with no passes; a last unpaired digit is not
// read.
Bytes unhex(std::string_view hex) {
  Bytes out;
  // Digits sort below letters in ASCII, so one comparison tells them apart. Setting bit 0x20 folds
  // upper case to lower: 'B' becomes 'b', which gives 11. Characters are not checked here, so the
  // caller must pass hex digits only.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  }
  return out;
}

// The tests compare values through this, so a mismatch prints as readable hex and a difference in
// length also shows as a difference in text.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

boost::json::value load(const std::string& name) {
  const std::string text = read_file(name);
  // This has to be EXPECT, because a fatal ASSERT cannot be used in a function that returns a
  // value. With empty text the parse below then throws, which ends the test as failed.
  EXPECT_FALSE(text.empty()) << name;
  return boost::json::parse(text);
}

// An absent key, a null and an empty string all come back as empty bytes. A vector without "ctx"
// is therefore run with the empty context.
Bytes field(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  return unhex(v->as_string());
}
// Asks only whether the key is there, so a null value counts as present, unlike in `field`.
bool has(const boost::json::object& o, const char* key) { return o.if_contains(key) != nullptr; }
// Any result other than exactly "valid" counts as a case that must be refused.
bool valid(const boost::json::object& t) { return t.at("result").as_string() == "valid"; }
// The test number may be a JSON string or an integer; both end up as the same kind of label for
// failure messages.
std::string id(const boost::json::object& t) {
  return "tcId " + std::string(t.at("tcId").is_string() ? t.at("tcId").as_string().c_str()
                                                          : std::to_string(t.at("tcId").as_int64()));
}

// Accepts only the exact length N and leaves `out` untouched otherwise, so a caller must check the
// result before it uses the array.
template <std::size_t N>
bool to_array(const Bytes& b, std::array<std::uint8_t, N>& out) {
  if (b.size() != N) return false;
  std::copy(b.begin(), b.end(), out.begin());
  return true;
}

// ---- Keccak -------------------------------------------------------------------------

TEST(Keccak, KnownDigests) {
  EXPECT_EQ(hex(sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  const std::string abc = "abc";
  EXPECT_EQ(hex(sha3_512({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf4"
            "08d5a56592f8274eec53f0");
  // Squeezing without any absorb gives the output for the empty message. The accumulated tests
  // below start their random streams in the same way.
  Shake128 s;
  std::uint8_t out[16];
  s.squeeze(out);
  EXPECT_EQ(hex(out), "7f9c2ba4e88f827d616045507605853e");
  // Absorbing across the rate boundary in pieces equals one call.
  Bytes long_input(500);
  for (std::size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<std::uint8_t>(i);
  Shake256 one, pieces;
  one.absorb(long_input);
  // SHAKE-256 has a rate of 136 bytes. The first piece stops one byte short of a full block, the
  // second crosses the boundary to 137, and the third brings the total to 500, passing the
  // boundaries at 272 and 408 within one call.
  pieces.absorb({long_input.data(), 135});
  pieces.absorb({long_input.data() + 135, 2});
  pieces.absorb({long_input.data() + 137, 363});
  std::uint8_t a[300], b[300];
  one.squeeze(a);
  // Output must also carry on between calls: one byte and then 299 have to equal 300 at once,
  // which spans three blocks (136 + 136 + 28).
  pieces.squeeze({b, 1});
  pieces.squeeze({b + 1, 299});
  EXPECT_EQ(hex(a), hex(b));
}

// ---- ML-KEM-768 ----------------------------------------------------------------------

TEST(MlKem768, KeyGenFromSeeds) {
  const auto doc = load("mlkem_768_keygen_seed_test.json");
  int n = 0;
  for (const auto& g : doc.at("testGroups").as_array()) {
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      const Bytes seed = field(t, "seed");
      ASSERT_EQ(seed.size(), 64u) << id(t);
      // The 64-byte seed is d followed by z, 32 bytes each. d feeds the key expansion, and z is
      // the secret behind the implicit-rejection key. Swapping them would give a different key
      // pair.
      mlkem768::Seed d, z;
      std::copy(seed.begin(), seed.begin() + 32, d.begin());
      std::copy(seed.begin() + 32, seed.end(), z.begin());
      mlkem768::EncapsKey ek;
      mlkem768::DecapsKey dk;
      mlkem768::keygen(d, z, ek, dk);
      EXPECT_EQ(hex(ek), hex(field(t, "ek"))) << id(t);
      EXPECT_EQ(hex(dk), hex(field(t, "dk"))) << id(t);
      ++n;
    }
  }
  // The exact count catches a data file that was cut short or replaced; without it, empty groups
  // would pass with nothing tested.
  EXPECT_EQ(n, 100);
}

TEST(MlKem768, SeedsAndDecapsulation) {
  const auto doc = load("mlkem_768_test.json");
  int n = 0;
  for (const auto& g : doc.at("testGroups").as_array()) {
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      // Counted before the seed check, so cases that end early at `continue` are still part of the
      // total.
      ++n;
      const Bytes seed = field(t, "seed");
      const Bytes c = field(t, "c");
      if (seed.size() != 64) {
        EXPECT_FALSE(valid(t)) << id(t);  // a key needs both 32-byte seeds
        continue;
      }
      mlkem768::Seed d, z;
      std::copy(seed.begin(), seed.begin() + 32, d.begin());
      std::copy(seed.begin() + 32, seed.end(), z.begin());
      mlkem768::EncapsKey ek;
      mlkem768::DecapsKey dk;
      mlkem768::keygen(d, z, ek, dk);
      // Compared only where the vector carries a non-empty ek; `has` alone would let a null
      // through.
      if (has(t, "ek") && !field(t, "ek").empty()) EXPECT_EQ(hex(ek), hex(field(t, "ek"))) << id(t);
      mlkem768::SharedKey k;
      // The return value reports whether the inputs were acceptable, not whether the ciphertext
      // was genuine. A well-formed but altered ciphertext still succeeds and yields the rejection
      // key, which is then compared with K.
      const bool ok = mlkem768::decaps(dk, c, k);
      EXPECT_EQ(ok, valid(t)) << id(t);
      if (ok) EXPECT_EQ(hex(k), hex(field(t, "K"))) << id(t);
    }
  }
  EXPECT_EQ(n, 193);
}

TEST(MlKem768, EncapsulationWithKeyCheck) {
  const auto doc = load("mlkem_768_encaps_test.json");
  int n = 0;
  for (const auto& g : doc.at("testGroups").as_array()) {
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      ++n;
      mlkem768::Seed m;
      ASSERT_TRUE(to_array(field(t, "m"), m)) << id(t);
      mlkem768::Ciphertext c;
      mlkem768::SharedKey k;
      // Passing m in makes encapsulation deterministic, so c and k can be compared byte for byte.
      // ek goes in as raw bytes of whatever length the file gives, so `encaps` itself must refuse
      // a bad key.
      const bool ok = mlkem768::encaps(field(t, "ek"), m, c, k);
      EXPECT_EQ(ok, valid(t)) << id(t);
      if (ok) {
        EXPECT_EQ(hex(c), hex(field(t, "c"))) << id(t);
        EXPECT_EQ(hex(k), hex(field(t, "K"))) << id(t);
      }
    }
  }
  EXPECT_EQ(n, 265);
}

TEST(MlKem768, DecapsulationInputChecks) {
  const auto doc = load("mlkem_768_semi_expanded_decaps_test.json");
  int n = 0;
  for (const auto& g : doc.at("testGroups").as_array()) {
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      ++n;
      mlkem768::SharedKey k;
      // Here dk comes straight from the file instead of from `keygen`, so malformed keys as well
      // as malformed ciphertexts reach the checks in `decaps`.
      const bool ok = mlkem768::decaps(field(t, "dk"), field(t, "c"), k);
      EXPECT_EQ(ok, valid(t)) << id(t);
      if (ok) EXPECT_EQ(hex(k), hex(field(t, "K"))) << id(t);
    }
  }
  EXPECT_EQ(n, 9);
}

// Collects lines of the form "name = hex". For "K = 0a1b" the separator is found at 1 and the
// value starts at 4. Lines without the separator are skipped, as are values with anything but
// lower-case hex digits; if a name occurs again, the last value wins.
std::map<std::string, Bytes> read_cctv(const std::string& name) {
  std::map<std::string, Bytes> out;
  std::istringstream in(read_file(name));
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string value = line.substr(eq + 3);
    if (value.find_first_not_of("0123456789abcdef") != std::string::npos) continue;  // polynomials
    out[line.substr(0, eq)] = unhex(value);
  }
  return out;
}

// The CCTV key pairs were made with the draft key generation, whose G(d)
// lacks the parameter byte that FIPS 203 appends; everything after that
// expansion is unchanged, so the pairs are regenerated from SHA3-512(d) and
// must come out byte for byte.
TEST(MlKem768, CctvVectors) {
  for (const char* name : {"cctv-intermediate-ML-KEM-768.txt", "cctv-unluckysample-ML-KEM-768.txt"}) {
    // Not const, because `operator[]` inserts empty bytes for a missing name. Such an entry then
    // fails the length checks below.
    auto v = read_cctv(name);
    mlkem768::Seed m, z;
    ASSERT_TRUE(to_array(v["m"], m)) << name;
    ASSERT_TRUE(to_array(v["z"], z)) << name;
    ASSERT_EQ(v["ek"].size(), mlkem768::kEncapsKeyBytes) << name;
    const auto rho = sha3_512(v["d"]);
    // An encapsulation key ends with the 32-byte rho, which is also the first half of the SHA3-512
    // output. The size assertion above is what makes `end() - 32` valid.
    EXPECT_TRUE(std::equal(rho.begin(), rho.begin() + 32, v["ek"].end() - 32)) << name;
    mlkem768::EncapsKey ek;
    mlkem768::DecapsKey dk;
    mlkem768::keygen_from_rho_sigma(rho, z, ek, dk);
    EXPECT_EQ(hex(ek), hex(v["ek"])) << name;
    EXPECT_EQ(hex(dk), hex(v["dk"])) << name;
    mlkem768::Ciphertext c;
    mlkem768::SharedKey k, k2;
    ASSERT_TRUE(mlkem768::encaps(v["ek"], m, c, k)) << name;
    EXPECT_EQ(hex(c), hex(v["c"])) << name;
    EXPECT_EQ(hex(k), hex(v["K"])) << name;
    ASSERT_TRUE(mlkem768::decaps(v["dk"], v["c"], k2)) << name;
    EXPECT_EQ(hex(k2), hex(v["K"])) << name;
  }
  // This file is checked through decapsulation alone: dk and c go in, and K must come out.
  auto s = read_cctv("cctv-strcmp-ML-KEM-768.txt");
  mlkem768::SharedKey k;
  ASSERT_TRUE(mlkem768::decaps(s["dk"], s["c"], k));
  EXPECT_EQ(hex(k), hex(s["K"]));
}

// One SHAKE-128 stream with empty input draws d, z, m and a random
// ciphertext per test; a second one absorbs ek, dk when `absorb_dk`, the
// ciphertext, the shared key and the implicit-rejection key of the random
// ciphertext. `draft_keygen` expands d as the draft did: G(d) without the
// parameter byte.
std::string mlkem_accumulated(int tests, bool absorb_dk, bool draft_keygen) {
  Shake128 rng, acc;
  for (int i = 0; i < tests; ++i) {
    mlkem768::Seed d, z, m;
    rng.squeeze(d);
    rng.squeeze(z);
    mlkem768::EncapsKey ek;
    mlkem768::DecapsKey dk;
    if (draft_keygen) {
      mlkem768::keygen_from_rho_sigma(sha3_512(d), z, ek, dk);
    } else {
      mlkem768::keygen(d, z, ek, dk);
    }
    // Key generation takes nothing from `rng`, so only the order of the draws matters: d, z, m,
    // then the random ciphertext. Reordering them would change the values of every test and so the
    // final digest.
    rng.squeeze(m);
    mlkem768::Ciphertext ct, random_ct;
    mlkem768::SharedKey k, k2, rejected;
    EXPECT_TRUE(mlkem768::encaps(ek, m, ct, k));
    acc.absorb(ek);
    if (absorb_dk) acc.absorb(dk);
    acc.absorb(ct);
    acc.absorb(k);
    EXPECT_TRUE(mlkem768::decaps(dk, ct, k2));
    EXPECT_EQ(hex(k), hex(k2));
    rng.squeeze(random_ct);
    // A random ciphertext of the right length must be accepted and give a key, not an error; that
    // key goes into the digest.
    EXPECT_TRUE(mlkem768::decaps(dk, random_ct, rejected));
    acc.absorb(rejected);
  }
  std::uint8_t out[32];
  // One digest covers all the tests, so a single wrong byte anywhere changes it, but it does not
  // tell which test differed.
  acc.squeeze(out);
  return hex(out);
}

// The same draws with FIPS 203 key generation, dk not absorbed.
TEST(MlKem768, Accumulated10000) {
  EXPECT_EQ(mlkem_accumulated(10000, false, false),
            "8a518cc63da366322a8e7a818c7a0d63483cb3528d34a4cf42f35d5ad73f22fc");
}

// The shared fixture's figure: its procedure absorbs dk, and its keys come
// from the draft key generation (the same figure the CCTV pairs need).
TEST(MlKem768, Accumulated10000DraftKeygen) {
  EXPECT_EQ(mlkem_accumulated(10000, true, true),
            "f7db260e1137a742e05fe0db9525012812b004d29040a5b606aad3d134b548d3");
}

// ---- ML-DSA-65 -----------------------------------------------------------------------

TEST(MlDsa65, Verify) {
  const auto doc = load("mldsa_65_verify_test.json");
  int n = 0;
  for (const auto& g : doc.at("testGroups").as_array()) {
    const Bytes pk = field(g.as_object(), "publicKey");
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      ++n;
      const bool ok = mldsa65::verify(pk, field(t, "msg"), field(t, "ctx"), field(t, "sig"));
      EXPECT_EQ(ok, valid(t)) << id(t) << " " << (has(t, "comment") ? t.at("comment").as_string().c_str() : "");
    }
  }
  EXPECT_EQ(n, 210);
}

// Runs a signing file in either key form. With `seeded`, the key pair is derived from the group's
// seed and the public key is checked as well; otherwise the expanded private key is taken from the
// file. Each signature produced must match the expected bytes and also verify.
void run_sign_file(const std::string& name, bool seeded) {
  const auto doc = load(name);
  for (const auto& gv : doc.at("testGroups").as_array()) {
    const auto& g = gv.as_object();
    const Bytes pk = field(g, "publicKey");
    Bytes sk;
    if (seeded) {
      mldsa65::Seed xi;
      if (!to_array(field(g, "privateSeed"), xi)) {
        // Without a seed of the right length there is no key to sign with, so every test of the
        // group has to be marked as not valid.
        for (const auto& tv : g.at("tests").as_array()) EXPECT_FALSE(valid(tv.as_object())) << id(tv.as_object());
        continue;
      }
      mldsa65::PublicKey gen_pk;
      mldsa65::SecretKey gen_sk;
      mldsa65::keygen(xi, gen_pk, gen_sk);
      EXPECT_EQ(hex(gen_pk), hex(pk)) << name;
      sk.assign(gen_sk.begin(), gen_sk.end());
    } else {
      sk = field(g, "privateKey");
    }
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      // Starts zero-filled and stays so when the vector has no "rnd", which is the deterministic
      // signing of FIPS 204.
      mldsa65::Seed rnd{};
      if (has(t, "rnd")) ASSERT_TRUE(to_array(field(t, "rnd"), rnd)) << id(t);
      std::optional<mldsa65::Signature> sig;
      mldsa65::Mu mu;
      // Some vectors give only mu, the 64-byte digest that already binds the public key, the
      // context and the message. They go through `sign_mu` and `verify_mu`, where no context is
      // passed. If a message is present, it takes precedence over mu.
      const bool external_mu = !has(t, "msg") && has(t, "mu");
      if (external_mu) {
        ASSERT_TRUE(to_array(field(t, "mu"), mu)) << id(t);
        sig = mldsa65::sign_mu(sk, mu, rnd);
      } else {
        sig = mldsa65::sign(sk, field(t, "msg"), field(t, "ctx"), rnd);
      }
      // A refusal to sign is the expected outcome for an invalid case, and then there is nothing
      // left to compare.
      EXPECT_EQ(sig.has_value(), valid(t)) << name << " " << id(t);
      if (!sig) continue;
      EXPECT_EQ(hex(*sig), hex(field(t, "sig"))) << name << " " << id(t);
      if (external_mu) {
        EXPECT_TRUE(mldsa65::verify_mu(pk, mu, *sig)) << id(t);
      } else {
        // With expanded keys, this is the only check that ties the file's private key to its
        // public key.
        EXPECT_TRUE(mldsa65::verify(pk, field(t, "msg"), field(t, "ctx"), *sig)) << id(t);
      }
    }
  }
}

TEST(MlDsa65, SignFromSeed) { run_sign_file("mldsa_65_sign_seed_test.json", true); }
TEST(MlDsa65, SignExpandedKey) { run_sign_file("mldsa_65_sign_noseed_test.json", false); }

// Seeds from one SHAKE-128 (empty input); the public key and the
// deterministic signature of the empty message (empty context) go into a
// second one, and every signature must verify.
std::string mldsa_accumulated(int iterations) {
  Shake128 rng, acc;
  for (int i = 0; i < iterations; ++i) {
    mldsa65::Seed xi;
    rng.squeeze(xi);
    mldsa65::PublicKey pk;
    mldsa65::SecretKey sk;
    mldsa65::keygen(xi, pk, sk);
    auto sig = mldsa65::sign(sk, {}, {});
    EXPECT_TRUE(sig.has_value());
    // An empty optional must not be dereferenced below. Stopping early also leaves the digest
    // incomplete.
    if (!sig) break;
    acc.absorb(pk);
    acc.absorb(*sig);
    EXPECT_TRUE(mldsa65::verify(pk, {}, {}, *sig));
  }
  std::uint8_t out[32];
  acc.squeeze(out);
  return hex(out);
}

// These are the first 100 seeds of the stream that the longer run below uses. If this passes and
// that one fails, the difference lies in a later iteration.
TEST(MlDsa65, Accumulated100) {
  EXPECT_EQ(mldsa_accumulated(100), "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199");
}

TEST(MlDsa65, Accumulated10000) {
  EXPECT_EQ(mldsa_accumulated(10000), "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329");
}

TEST(MlDsa65, ContextSeparatesSignatures) {
  mldsa65::Seed xi{};
  xi[0] = 7;
  mldsa65::PublicKey pk;
  mldsa65::SecretKey sk;
  mldsa65::keygen(xi, pk, sk);
  const std::uint8_t msg[] = {1, 2, 3};
  const std::uint8_t ctx[] = {'q'};
  auto sig = mldsa65::sign(sk, msg, ctx);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(mldsa65::verify(pk, msg, ctx, *sig));
  // The context is part of what is signed, so the same message and signature must fail under an
  // empty context.
  EXPECT_FALSE(mldsa65::verify(pk, msg, {}, *sig));
  // FIPS 204 limits a context to 255 bytes, as its length is encoded in one byte. At 256, one past
  // the limit, signing returns no signature and verification returns false.
  const std::vector<std::uint8_t> long_ctx(256, 0);
  EXPECT_FALSE(mldsa65::sign(sk, msg, long_ctx));
  EXPECT_FALSE(mldsa65::verify(pk, msg, long_ctx, *sig));
}

}  // namespace
}  // namespace quarn::crypto
