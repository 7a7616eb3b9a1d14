/*
 * Exercises the file helpers on real temporary folders: atomic replacement of single files,
 * batches that commit several, and plain reading, listing and creating. AtomicWriter fills a temp
 * file beside the target and renames it into place, numbering the temp files per writer.
 * AtomicBatch works through such a writer: files are staged as they are added, get their target
 * names at commit, and vanish if the batch is destroyed first. Comparing all names in a folder
 * exposes leftover temp files, and failures are judged by message and errno, both of which callers
 * may see.
 */
#include "base/files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/dir_watch.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::base;
using torvel::test::DirWatch;
using torvel::test::TempDir;

namespace {

std::string pid() { return std::to_string(::getpid()); }

// `.{name}.{pid}.{counter}.tmp`, as the atomic writers name their temp files.
bool is_temp_name(const std::string& name) {
  // Checks the process id as well, so a temp file of another process does not count. The counter
  // is not looked at.
  return name.starts_with(".") && name.ends_with(".tmp") && name.find("." + pid() + ".") != std::string::npos;
}

mode_t mode_of(const fs::path& p) {
  // lstat reports on a link itself, not on what it points to. The mask keeps the permission and
  // special bits and drops the file type.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : list_directory(dir)) out.push_back(e.name);
  // Directories list their entries in no fixed order, so sorting is what makes the lists
  // comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Uses a plain stream, so test data does not depend on the code under test. The temporary stream
// closes at the end of the statement, so the file is complete on return.
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace

TEST(Files, ParentDirAndTempName) {
  struct Case {
    const char* path;
    std::optional<fs::path> parent;
  };
  // An empty path and the root have no parent at all, while a bare name has an empty one, meaning
  // the current folder. A trailing slash is ignored: "a/b/" gives "a".
  const Case cases[] = {
      {"", std::nullopt},  {"/", std::nullopt}, {"//", std::nullopt}, {"name", fs::path()},
      {"a/b", "a"},        {"/a", "/"},         {"a/b/", "a"},         {"./x", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;

  EXPECT_EQ(atomic_temp_path("x/y/state.json", "state", 7), fs::path("x/y/.state.json." + pid() + ".7.tmp"));
  EXPECT_EQ(atomic_temp_path("name", "state", 0), fs::path(".name." + pid() + ".0.tmp"));
  // The optional last argument replaces the current process id.
  EXPECT_EQ(atomic_temp_path("x/y/state.json", "state", 7, 4242), fs::path("x/y/.state.json.4242.7.tmp"));
  // A name that is not UTF-8 gives way to the writer's default name.
  EXPECT_EQ(atomic_temp_path("x/\xff\xfe.json", "record", 2), fs::path("x/.record." + pid() + ".2.tmp"));
  // These bytes encode a surrogate, which UTF-8 forbids even though the bit pattern looks regular.
  EXPECT_EQ(atomic_temp_path("x/\xed\xa0\x80", "record", 0), fs::path("x/.record." + pid() + ".0.tmp"));
  EXPECT_EQ(atomic_temp_path("x/caf\xc3\xa9", "record", 0), fs::path("x/.caf\xc3\xa9." + pid() + ".0.tmp"));
}

TEST(AtomicWriter, CreatesParentsAndPassesThroughCountedTempFiles) {
  TempDir tmp;
  AtomicWriter writer({.default_name = "state"});
  const fs::path target = tmp / "x" / "y" / "state.json";
  writer.write(target, "abc");
  EXPECT_EQ(read_file(target), "abc");
  EXPECT_EQ(names_in(tmp / "x" / "y"), std::vector<std::string>{"state.json"});

  // Watching starts after the first write, which used number 0, so numbers 1 and 2 are expected.
  // The counter goes up with each write, whatever the target.
  DirWatch watch(tmp / "x" / "y");
  writer.write(target, "second");
  writer.write(tmp / "x" / "y" / "other.json", "");
  EXPECT_EQ(watch.created(), (std::vector<std::string>{".state.json." + pid() + ".1.tmp",
                                                       ".other.json." + pid() + ".2.tmp"}));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(read_file(tmp / "x" / "y" / "other.json"), "");

  // A second writer counts on its own.
  AtomicWriter other({.default_name = "state"});
  other.write(target, "third");
  // created() returns the names since the previous call, so index 0 is the second writer's first
  // temp file.
  EXPECT_EQ(watch.created()[0], ".state.json." + pid() + ".0.tmp");
}

TEST(AtomicWriter, FailedReplaceKeepsTargetAndRemovesTemp) {
  TempDir tmp;
  const fs::path target = tmp / "state.json";
  // A folder with content stands where the file should go, so the final rename can't succeed.
  fs::create_directories(target / "inside");
  AtomicWriter writer({});
  try {
    writer.write(target, "abc");
    FAIL() << "replacing a directory must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to replace " + target.string());
    EXPECT_EQ(e.os_error(), EISDIR);
  }
  // Only the folder is left: the failed write removed its temp file.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(AtomicWriter, TempNameTakenBySymlinkIsNeverFollowed) {
  // With replace_stale_temp the occupied name is cleared and the write succeeds; without it the
  // write fails with EEXIST. In neither case may the bytes go through the link.
  for (bool replace_stale : {false, true}) {
    TempDir tmp;
    const fs::path outside = tmp / "outside.txt";
    put(outside, "keep");
    fs::create_directories(tmp / "d");
    const fs::path target = tmp / "d" / "t.json";
    // A new writer starts counting at 0, so the name it will try first is known in advance.
    fs::create_symlink(outside, tmp / "d" / (".t.json." + pid() + ".0.tmp"));

    AtomicWriter writer({.replace_stale_temp = replace_stale});
    if (replace_stale) {
      writer.write(target, "new");
      EXPECT_EQ(read_file(target), "new");
    } else {
      try {
        writer.write(target, "new");
        FAIL() << "an existing temp name must fail the write";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "failed to create " + (tmp / "d" / (".t.json." + pid() + ".0.tmp")).string());
        EXPECT_EQ(e.os_error(), EEXIST);
      }
      EXPECT_FALSE(path_exists(target));
    }
    EXPECT_EQ(read_file(outside), "keep");
    // The link is gone in both cases; after the failed write this leaves the folder empty.
    EXPECT_EQ(names_in(tmp / "d"), replace_stale ? std::vector<std::string>{"t.json"} : std::vector<std::string>{});
  }
}

TEST(AtomicWriter, UnnamedStepsReportTheTarget) {
  TempDir tmp;
  const fs::path target = tmp / "q" / "r.json";
  fs::create_directories(target);  // rename onto a directory fails
  // With name_steps off, the message gives the target and not the step or the temp file; the
  // system's reason still follows in the chain.
  AtomicWriter writer({.default_name = "record", .sync_dir = true, .name_steps = false});
  try {
    writer.write(target, "{}");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.format_chain(), "failed to atomically write " + target.string() + ": Is a directory (os error 21)");
  }
  // A failed write leaves the writer usable.
  writer.write(tmp / "q" / "s.json", "{}");
  EXPECT_EQ(read_file(tmp / "q" / "s.json"), "{}");
}

TEST(AtomicWriter, ParentThatIsAFile) {
  TempDir tmp;
  put(tmp / "f", "");
  // Creating the parent fails at the folder; without that step, the first thing to fail is
  // creating the temp file below it.
  for (bool create : {true, false}) {
    AtomicWriter writer({.create_parent = create});
    try {
      writer.write(tmp / "f" / "x.json", "1");
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), create ? "failed to create " + (tmp / "f").string()
                                    : "failed to create " + (tmp / "f" / (".x.json." + pid() + ".0.tmp")).string());
    }
  }
}

TEST(AtomicWriter, Modes) {
  TempDir tmp;
  // The umask belongs to the whole process. It is fixed here so that default modes are predictable
  // (0666 without 022 is 0644), and put back at the end.
  const mode_t old_umask = ::umask(022);
  AtomicWriter owner_only({.parent_mode = 0700, .file_mode = 0600});
  owner_only.write(tmp / "a" / "b" / "secret.json", "s");
  // The parent mode applies to each folder created on the way, not just to the last.
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a" / "b" / "secret.json"), 0600u);

  AtomicWriter plain({});
  plain.write(tmp / "plain.json", "p");
  EXPECT_EQ(mode_of(tmp / "plain.json"), 0644u);

  AtomicWriter keeping({.keep_existing_mode = true});
  // 0751 has execute bits that a default file mode would lack, so finding it again shows that it
  // was carried over.
  put(tmp / "hook.sh", "old");
  ::chmod((tmp / "hook.sh").c_str(), 0751);
  keeping.write(tmp / "hook.sh", "new");
  EXPECT_EQ(mode_of(tmp / "hook.sh"), 0751u);
  keeping.write(tmp / "fresh.sh", "new");
  // With no earlier file to copy from, the default applies.
  EXPECT_EQ(mode_of(tmp / "fresh.sh"), 0644u);
  ::umask(old_umask);
}

TEST(AtomicBatch, TargetsAppearOnlyAtCommit) {
  TempDir tmp;
  AtomicWriter writer({.default_name = "record", .sync_dir = true});
  {
    AtomicBatch batch(writer);
    batch.add(tmp / "q" / "a.json", "A");  // missing parents are created
    batch.add(tmp / "r" / "b.json", "B");
    batch.add(tmp / "q" / "a.json", "A2");  // the later write of one target wins
    // Unnamed files where the file system has them, else temp files: no target yet.
    for (const auto& name : names_in(tmp / "q")) EXPECT_TRUE(is_temp_name(name)) << name;
    batch.commit();
    // Counts the files added, so the target that was added twice counts twice.
    EXPECT_EQ(batch.size(), 3u);
  }
  EXPECT_EQ(names_in(tmp / "q"), std::vector<std::string>{"a.json"});
  EXPECT_EQ(read_file(tmp / "q" / "a.json"), "A2");
  EXPECT_EQ(names_in(tmp / "r"), std::vector<std::string>{"b.json"});

  // Dropped before its commit: nothing stays behind and the targets keep their bytes.
  {
    AtomicBatch batch(writer);
    batch.add(tmp / "q" / "a.json", "never");
    batch.add(tmp / "q" / "c.json", "never");
  }
  // c.json never appears, and no temp file remains.
  EXPECT_EQ(names_in(tmp / "q"), std::vector<std::string>{"a.json"});
  EXPECT_EQ(read_file(tmp / "q" / "a.json"), "A2");
}

TEST(AtomicBatch, FailedRenameKeepsEarlierTargetsAndRemovesTheRest) {
  TempDir tmp;
  fs::create_directories(tmp / "q" / "b.json" / "inside");  // renaming onto it fails
  AtomicWriter writer({.default_name = "record", .name_steps = false});
  AtomicBatch batch(writer);
  // Commit goes in the order added: a.json is in place before b.json fails, and c.json is never
  // reached. Nothing is rolled back, so callers must expect a partly applied batch after an error.
  batch.add(tmp / "q" / "a.json", "A");
  batch.add(tmp / "q" / "b.json", "B");
  batch.add(tmp / "q" / "c.json", "C");
  try {
    batch.commit();
    FAIL() << "renaming onto a directory must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to atomically write " + (tmp / "q" / "b.json").string());
  }
  // b.json here is still the folder that blocked the rename.
  EXPECT_EQ(names_in(tmp / "q"), (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(read_file(tmp / "q" / "a.json"), "A");
  // A file where its parent must be fails at once, naming the folder.
  put(tmp / "f", "");
  EXPECT_THROW(batch.add(tmp / "f" / "x.json", "X"), Error);

  // Returns one errno per path, in the order given, with 0 for success; a missing file does not
  // throw or stop the rest.
  const std::vector<int> errors = sync_files({tmp / "q" / "a.json", tmp / "missing"});
  EXPECT_EQ(errors, (std::vector<int>{0, ENOENT}));
}

// A file added with `add_last` is written with the others but named after all of them, so a
// failure to name any of them leaves it as it was, with no temp file behind.
TEST(AtomicBatch, ALastFileIsNamedAfterEveryOther) {
  TempDir tmp;
  AtomicWriter writer({.default_name = "record", .sync_dir = true});
  fs::create_directories(tmp / "m");
  put(tmp / "m" / "mark", "old");
  {
    AtomicBatch batch(writer);
    batch.add(tmp / "q" / "a.json", "A");
    batch.add_last(tmp / "m" / "mark", "new");
    batch.add(tmp / "q" / "b.json", "B");  // added later, still named before the mark
    // The new content is already staged, but the old file stays readable until commit.
    EXPECT_EQ(read_file(tmp / "m" / "mark"), "old");
    batch.commit();
  }
  EXPECT_EQ(read_file(tmp / "m" / "mark"), "new");
  EXPECT_EQ(names_in(tmp / "m"), std::vector<std::string>{"mark"});
  EXPECT_EQ(names_in(tmp / "q"), (std::vector<std::string>{"a.json", "b.json"}));

  fs::create_directories(tmp / "q" / "c.json" / "inside");  // renaming onto it fails
  {
    AtomicBatch batch(writer);
    // Added first on purpose, so only its place after all the others can keep it unchanged when
    // c.json fails.
    batch.add_last(tmp / "m" / "mark", "newer");
    batch.add(tmp / "q" / "c.json", "C");
    EXPECT_THROW(batch.commit(), Error);
  }
  EXPECT_EQ(read_file(tmp / "m" / "mark"), "new");
  EXPECT_EQ(names_in(tmp / "m"), std::vector<std::string>{"mark"});
  EXPECT_EQ(names_in(tmp / "q"), (std::vector<std::string>{"a.json", "b.json", "c.json"}));
}

// Past its share of the process's descriptors a batch writes named temp files; both kinds are
// named in the order added, over targets that exist too, and nothing is left behind.
TEST(AtomicBatch, FilesPastTheDescriptorShareAreNamedTemps) {
  TempDir tmp;
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit lowered = before;
  // The minimum avoids asking for more than the present limit, which might be refused.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 64);  // a share of 16
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Restores the limit from a destructor, so a failed assertion or an exception can't leave the
  // other tests of this process short of descriptors.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  AtomicWriter writer({.default_name = "record", .sync_dir = true});
  fs::create_directories(tmp / "q");
  put(tmp / "q" / "r3.json", "old");
  {
    AtomicBatch batch(writer);
    for (int i = 0; i < 20; ++i) batch.add(tmp / "q" / ("r" + std::to_string(i) + ".json"), "R" + std::to_string(i));
    // The first r5.json falls within the share and this one past it. The later text must win even
    // though the two are staged in different ways.
    batch.add(tmp / "q" / "r5.json", "R5 again");
    const std::vector<std::string> before_commit = names_in(tmp / "q");
    std::size_t temps = 0;
    for (const auto& name : before_commit) temps += is_temp_name(name) ? 1 : 0;
    // 21 files less a share of 16 leaves five. There are more where the file system has no unnamed
    // files.
    EXPECT_GE(temps, 5u);  // at least the five past the share
    EXPECT_EQ(before_commit.size(), temps + 1);  // and the target that was there
    EXPECT_EQ(read_file(tmp / "q" / "r3.json"), "old");
    batch.commit();
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back("r" + std::to_string(i) + ".json");
  // Sorted as text, with r10 before r2, to match names_in.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(tmp / "q"), expected);
  EXPECT_EQ(read_file(tmp / "q" / "r3.json"), "R3");
  EXPECT_EQ(read_file(tmp / "q" / "r5.json"), "R5 again");
  EXPECT_EQ(read_file(tmp / "q" / "r19.json"), "R19");
}

TEST(AtomicBatch, CommitsTargetsOnSeveralFileSystems) {
  // Each file system gets its own flush; a second one here is the tmpfs of /dev/shm when present.
  TempDir tmp;
  std::string shm_template = "/dev/shm/torvel-batch-XXXXXX";
  // mkdtemp fills in the name inside the string itself and returns null on failure. The test then
  // goes on with a second folder on the same file system.
  const bool have_shm = ::mkdtemp(shm_template.data()) != nullptr;
  const fs::path other = have_shm ? fs::path(shm_template) : tmp / "same";
  struct stat a {}, b {};
  fs::create_directories(other);
  ASSERT_EQ(::stat(tmp.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(other.c_str(), &b), 0);
  if (have_shm) {
    // Confirms that the two folders really lie on different file systems, without which the test
    // would not cover separate flushes.
    EXPECT_NE(a.st_dev, b.st_dev);
  }

  const mode_t old_umask = ::umask(022);
  AtomicWriter writer({.default_name = "record", .parent_mode = 0700, .sync_dir = true});
  {
    AtomicBatch batch(writer);
    batch.make_directories(tmp / "queue");
    batch.make_directories(tmp / "queue");  // once is enough
    batch.add(tmp / "queue" / "d" / "a.json", "A");
    batch.add(other / "q" / "b.json", "B");
    // A third top folder, which add creates along with its subfolder.
    batch.add(tmp / "rejected" / "d" / "c.json", "C");
    batch.add(tmp / "queue" / "d" / "e.json", "E");
    batch.commit();
  }
  ::umask(old_umask);
  EXPECT_EQ(names_in(tmp / "queue" / "d"), (std::vector<std::string>{"a.json", "e.json"}));
  EXPECT_EQ(read_file(other / "q" / "b.json"), "B");
  EXPECT_EQ(read_file(tmp / "rejected" / "d" / "c.json"), "C");
  struct stat q {};
  ASSERT_EQ(::stat((tmp / "queue").c_str(), &q), 0);
  // The writer's parent_mode also applies to folders made through make_directories.
  EXPECT_EQ(q.st_mode & 0777, 0700u);
  // This folder lies outside the temporary one, so it is removed here.
  if (have_shm) fs::remove_all(other);
}

TEST(Files, EntryKinds) {
  TempDir tmp;
  put(tmp / "file", "x");
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "file", tmp / "link");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  fs::create_symlink(tmp / "dir", tmp / "dirlink");
  struct Case {
    const char* name;
    // `own` describes the entry itself and `followed` what a link leads to; they differ for links
    // alone.
    EntryKind own, followed;
  };
  // A dangling link exists as a link but is missing once followed. A path below a regular file
  // counts as missing and is not an error.
  const Case cases[] = {
      {"file", EntryKind::kFile, EntryKind::kFile},
      {"dir", EntryKind::kDirectory, EntryKind::kDirectory},
      {"link", EntryKind::kSymlink, EntryKind::kFile},
      {"dangling", EntryKind::kSymlink, EntryKind::kMissing},
      {"dirlink", EntryKind::kSymlink, EntryKind::kDirectory},
      {"missing", EntryKind::kMissing, EntryKind::kMissing},
      {"file/below", EntryKind::kMissing, EntryKind::kMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_kind(tmp / c.name), c.own) << c.name;
    EXPECT_EQ(entry_kind_followed(tmp / c.name), c.followed) << c.name;
  }
  EXPECT_TRUE(is_link(tmp / "dangling"));
  // The link itself counts, even though it leads nowhere.
  EXPECT_TRUE(path_exists(tmp / "dangling"));

  auto entries = list_directory(tmp.path());
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  // Asserted before the entries are indexed. In name order they are dangling, dir, dirlink, file
  // and link.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "dangling");
  EXPECT_EQ(entries[0].kind, EntryKind::kSymlink);
  EXPECT_EQ(entries[1].name, "dir");
  EXPECT_EQ(entries[1].kind, EntryKind::kDirectory);
  EXPECT_EQ(entries[3].name, "file");
  EXPECT_EQ(entries[3].kind, EntryKind::kFile);
  // A missing folder gives an empty result here, while listing a regular file throws.
  EXPECT_FALSE(list_directory_if_exists(tmp / "missing"));
  try {
    list_directory(tmp / "file");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to list " + (tmp / "file").string());
    EXPECT_EQ(e.os_error(), ENOTDIR);
  }

  // Removing a link removes the link, never what it points to.
  remove_file(tmp / "link");
  EXPECT_EQ(read_file(tmp / "file"), "x");
  // False because the line above already removed it; the result tells whether there was anything
  // to remove.
  EXPECT_FALSE(remove_file_if_exists(tmp / "link"));
  EXPECT_TRUE(remove_file_if_exists(tmp / "dangling"));
  // Folders are refused and stay in place.
  EXPECT_THROW(remove_file(tmp / "dir"), Error);
}

TEST(Files, ReadWriteAndDirectories) {
  TempDir tmp;
  std::string big(300000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, zero included, before it
  // repeats, so text handling or a cut at a zero byte would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(tmp / "big.bin", big);
  EXPECT_EQ(read_file(tmp / "big.bin"), big);
  // The shorter text must cut the file down, leaving none of the old bytes behind it.
  write_file(tmp / "big.bin", "short");
  EXPECT_EQ(read_file(tmp / "big.bin"), "short");
  EXPECT_EQ(read_file_if_exists(tmp / "nope"), std::nullopt);

  struct Case {
    fs::path path;
    int err;
  };
  // A missing file, a folder and a path below a file share one message and differ in errno.
  const Case failures[] = {{tmp / "nope", ENOENT}, {tmp.path(), EISDIR}, {tmp / "big.bin" / "x", ENOTDIR}};
  for (const auto& c : failures) {
    try {
      read_file(c.path);
      FAIL() << c.path;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "failed to read " + c.path.string());
      EXPECT_EQ(e.os_error(), c.err) << c.path;
    }
  }

  make_directories(tmp / "p" / "q" / "r", 0700);
  EXPECT_TRUE(fs::is_directory(tmp / "p" / "q" / "r"));
  make_directories(tmp / "p" / "q");  // existing: fine
  fs::create_directory_symlink(tmp / "p", tmp / "plink");
  make_directories(tmp / "plink" / "q");  // through a link to a directory: fine
  try {
    make_directories(tmp / "big.bin" / "sub");
    FAIL();
  } catch (const Error& e) {
    // The message names the full folder asked for, not the file that stands in the way.
    EXPECT_EQ(e.message(), "failed to create " + (tmp / "big.bin" / "sub").string());
  }

  rename_path(tmp / "big.bin", tmp / "moved.bin");
  EXPECT_EQ(read_file(tmp / "moved.bin"), "short");
  // The source moved away above, so a second rename has nothing to move.
  EXPECT_THROW(rename_path(tmp / "big.bin", tmp / "x"), Error);
}

// Files named by outside input: only regular files are read, a FIFO never blocks the open, a
// device behind a link is refused before a byte is read, and a size limit holds.
TEST(Files, RegularFilesOnly) {
  TempDir tmp;
  put(tmp / "ten", "0123456789");
  // Nobody writes to this FIFO, so an ordinary open for reading would hang the test.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // This device never reaches an end, so reading it to the end would not return.
  fs::create_symlink("/dev/zero", tmp / "zero");
  fs::create_symlink(tmp / "ten", tmp / "link");
  fs::create_directory(tmp / "dir");
  // The limit is inclusive: ten bytes pass with 10 and fail with 9. Links to regular files are
  // followed.
  EXPECT_EQ(read_regular_file(tmp / "ten", 10), "0123456789");
  EXPECT_EQ(read_regular_file(tmp / "link", 10), "0123456789");
  EXPECT_EQ(read_regular_file_if_exists(tmp / "missing", 10), std::nullopt);
  EXPECT_EQ(open_regular_file(tmp / "ten", 10).size, 10u);

  struct Case {
    fs::path path;
    std::uint64_t limit;
    std::string reason;
  } cases[] = {
      {tmp / "fifo", 10, "not a regular file"},
      {tmp / "zero", 10, "not a regular file"},
      {tmp / "dir", 10, "not a regular file"},
      {tmp / "ten", 9, "larger than 9 bytes"},
      {tmp / "missing", 10, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    for (bool if_exists : {false, true}) {
      // The if_exists form answers a missing file with nullopt instead of an error, as checked
      // above.
      if (if_exists && c.reason.rfind("No such", 0) == 0) continue;
      try {
        if (if_exists) {
          read_regular_file_if_exists(c.path, c.limit);
        } else {
          read_regular_file(c.path, c.limit);
        }
        // Unlike FAIL, this records the failure and lets the remaining rows run.
        ADD_FAILURE() << c.path;
      } catch (const Error& e) {
        EXPECT_EQ(e.format_chain(), "failed to read " + c.path.string() + ": " + c.reason);
        // The flag lets a caller tell an oversized file from other failures without reading the
        // message; it is set for that row alone.
        EXPECT_EQ(e.has(kTooLarge), c.reason.rfind("larger", 0) == 0);
      }
    }
  }
  try {
    // A caller's own text replaces the usual "failed to read" with the path, while the reason is
    // still appended.
    open_regular_file(tmp / "fifo", 10, "failed to read transcript x");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.format_chain(), "failed to read transcript x: not a regular file");
  }
}
