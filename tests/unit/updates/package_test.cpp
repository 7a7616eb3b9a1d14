// The package readers: minisign signatures and the tar.gz unpacker.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/updates/minisign.hpp"
#include "base/files.hpp"
#include "base/tar_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/update_packages.hpp"

namespace torvel::app::updates {
namespace {

namespace fs = std::filesystem;
using test::TarItem;
using test::TempDir;

// Uses lstat so that a link would be examined itself, and masks off the file type, leaving the
// permission, setuid, setgid and sticky bits.
unsigned mode_of(const fs::path& p) {
  // Zeroed, so a failed lstat gives mode 0 beside the reported failure rather than an
  // indeterminate value.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs the same checks on both minisign formats: legacy signs the file's bytes, prehashed signs
// their BLAKE2b hash. Signatures come from the real minisign tool, hence the skip when it is
// absent.
TEST(Minisign, PrehashedAndLegacySignaturesVerify) {
  TempDir dir;
  auto key = test::MinisignKey::make(dir.path());
  if (!key) GTEST_SKIP() << "minisign is not installed";
  const fs::path file = dir / "package.tar.gz";
  base::write_file(file, std::string(100000, 'p'));
  const MinisignPublicKey pub = parse_minisign_public_key(key->public_key_base64());

  for (bool legacy : {false, true}) {
    // The trusted comment carries the version, which signed_version reads back below.
    const MinisignSignature sig = parse_minisign_signature(key->sign(file, "timestamp:1\tversion:0.22.2", legacy));
    EXPECT_EQ(sig.prehashed, !legacy);
    EXPECT_EQ(signed_version(sig.trusted_comment), "0.22.2");
    EXPECT_NO_THROW(verify_minisign_file(file, sig, pub));
    EXPECT_NO_THROW(verify_minisign_bytes(base::read_file(file), sig, pub));

    // A flipped byte in the file, in the trusted comment, or another key: refused.
    std::string flipped = base::read_file(file);
    // Flips the lowest bit of one byte, turning 'p' (0x70) into 'q' (0x71); the length stays the
    // same.
    flipped[5000] ^= 1;
    EXPECT_THROW(verify_minisign_bytes(flipped, sig, pub), base::Error);
    MinisignSignature other_comment = sig;
    // The version lives in the trusted comment, which has a signature of its own. If an edit here
    // passed, an old package could be presented as a newer one.
    other_comment.trusted_comment = "timestamp:1\tversion:0.22.3";
    EXPECT_THROW(verify_minisign_file(file, other_comment, pub), base::Error);
  }

  TempDir other_dir;
  auto other = test::MinisignKey::make(other_dir.path());
  const MinisignSignature foreign = parse_minisign_signature(other->sign(file, "version:0.22.2"));
  // Catches by hand because the message matters: it has to name the wrong key, not a general
  // signature failure.
  try {
    verify_minisign_file(file, foreign, pub);
    FAIL() << "a signature of another key verified";
  } catch (const base::Error& e) {
    EXPECT_NE(e.message().find("not with the trusted key"), std::string::npos) << e.message();
  }
  // Another key that claims the trusted key's id still fails on the signature itself.
  MinisignSignature claimed = foreign;
  // With the id copied, the key id comparison passes, so the refusal has to come from the
  // cryptographic check.
  claimed.key_id = pub.key_id;
  EXPECT_THROW(verify_minisign_file(file, claimed, pub), base::Error);
}

// Fields in a trusted comment may be split by tabs or spaces, and "version:" has to start a field,
// so "myversion:1.0.0" gives no version.
TEST(Minisign, SignedVersionAndMalformedInputs) {
  EXPECT_EQ(signed_version("timestamp:1700000000\tfile:p.tar.gz\tversion:0.22.2"), "0.22.2");
  EXPECT_EQ(signed_version("version:1.0.0 hashed"), "1.0.0");
  EXPECT_EQ(signed_version("timestamp:1 file:x"), std::nullopt);
  EXPECT_EQ(signed_version("myversion:1.0.0"), std::nullopt);
  // Covers empty input, missing lines, text that isn't base64, and base64 too short to hold a
  // signature. Each must throw base::Error rather than yield a partly filled result.
  for (const char* bad : {"", "untrusted comment: x\n", "untrusted comment: x\nnot base64!\ntrusted comment: y\nAAAA\n",
                          "untrusted comment: x\nRWQ=\ntrusted comment: y\nAAAA\n"})
    EXPECT_THROW(parse_minisign_signature(bad), base::Error) << bad;
  EXPECT_THROW(parse_minisign_public_key("bm90IGEga2V5"), base::Error);
}

// Archive modes are normalised rather than copied: folders and executable files become 0755, other
// files 0644. Thus 0700 becomes 0755 and 0666 becomes 0644.
TEST(TarArchive, UnpacksFilesAndFoldersWithFixedModes) {
  TempDir dir;
  // 10 + 120 + 9 = 139 characters, more than the 100-byte name field of a tar header, so this
  // entry carries its name in a pax header (the final true).
  const std::string long_name = "resources/" + std::string(120, 'n') + "/deep.txt";
  base::write_file(dir / "p.tar.gz",
                   test::gzip_bytes(test::tar_bytes({
                       {"./", '5', "", 0755},
                       {"./torvel-desktop", '0', "#!/bin/sh\n", 0700},
                       {"./resources/", '5', "", 0700},
                       {"./resources/a.txt", '0', "a", 0666},
                       {"nested/only/file", '0', "n", 0640},
                       {long_name, '0', "deep", 0644, "", true},
                   })));
  base::extract_tar_gz(dir / "p.tar.gz", dir / "out");
  EXPECT_EQ(base::read_file(dir / "out/torvel-desktop"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(dir / "out/torvel-desktop"), 0755u);
  EXPECT_EQ(mode_of(dir / "out/resources"), 0755u);
  EXPECT_EQ(mode_of(dir / "out/resources/a.txt"), 0644u);
  // The archive has no entries for nested or nested/only, so the unpacker has to create missing
  // parents.
  EXPECT_EQ(base::read_file(dir / "out/nested/only/file"), "n");
  EXPECT_EQ(base::read_file(dir / "out" / long_name), "deep");
}

// Each row is a stream that must be refused as a whole with base::Error: escaping paths, entry
// types other than file or folder, and damage to either the tar or the gzip layer.
TEST(TarArchive, RefusesLinksEscapesAndBrokenStreams) {
  struct Case {
    const char* what;
    std::string gz;
  };
  const std::string good = test::tar_bytes({{"a", '0', "data"}});
  std::string bad_sum = good;
  // Changes the first byte of the entry's name but not the stored checksum, which is now off by
  // one. The gzip layer is built afterwards, so it stays valid and the tar check has to catch
  // this.
  bad_sum[0] = 'b';
  std::string gz_good = test::gzip_bytes(good);
  std::string flipped = gz_good;
  flipped[gz_good.size() / 2] ^= 0x55;
  // The cut at 600 bytes keeps the 512-byte header and 88 bytes of the data block: the four bytes
  // of content are there, but the padding and end marker are not.
  const Case cases[] = {
      {"../x", test::gzip_bytes(test::tar_bytes({{"../x", '0', "x"}}))},
      {"a/../../x", test::gzip_bytes(test::tar_bytes({{"a/../../x", '0', "x"}}))},
      {"/x", test::gzip_bytes(test::tar_bytes({{"/x", '0', "x"}}))},
      {"pax ../x", test::gzip_bytes(test::tar_bytes({{"../x", '0', "x", 0644, "", true}}))},
      {"symlink", test::gzip_bytes(test::tar_bytes({{"l", '2', "", 0777, "/etc/passwd"}}))},
      {"hard link", test::gzip_bytes(test::tar_bytes({{"l", '1', "", 0644, "a"}}))},
      {"fifo", test::gzip_bytes(test::tar_bytes({{"f", '6'}}))},
      {"bad checksum", test::gzip_bytes(bad_sum)},
      {"no end marker, cut in the data", test::gzip_bytes(good.substr(0, 600))},
      {"truncated gzip", gz_good.substr(0, gz_good.size() - 10)},
      {"flipped gzip byte", flipped},
      {"not gzip", good},
  };
  for (const auto& c : cases) {
    TempDir dir;
    base::write_file(dir / "p.tar.gz", c.gz);
    EXPECT_THROW(base::extract_tar_gz(dir / "p.tar.gz", dir / "out"), base::Error) << c.what;
    // symlink_status doesn't follow links, so a link left behind would be seen even if its target
    // were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out/l"))) << c.what;
    // Both "../x" and "a/../../x", resolved from dir/out, would land here, one level above the
    // destination.
    EXPECT_FALSE(fs::exists(dir / "x")) << c.what;
  }
}

TEST(TarArchive, AFileOverAnEarlierFolderIsRefused) {
  TempDir dir;
  // "a/b" makes a folder named a, then the second entry wants a file at that same path.
  base::write_file(dir / "p.tar.gz", test::gzip_bytes(test::tar_bytes({{"a/b", '0', "1"}, {"a", '0', "2"}})));
  EXPECT_THROW(base::extract_tar_gz(dir / "p.tar.gz", dir / "out"), base::Error);
  // The destination must be new.
  fs::create_directory(dir / "exists");
  base::write_file(dir / "q.tar.gz", test::gzip_bytes(test::tar_bytes({{"a", '0', "1"}})));
  // Even an empty existing folder is refused, so unpacking can't mix with earlier content.
  EXPECT_THROW(base::extract_tar_gz(dir / "q.tar.gz", dir / "exists"), base::Error);
}

}  // namespace
}  // namespace torvel::app::updates
