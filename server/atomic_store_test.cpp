/*
 * Exercises stores against a real directory tree and judges them from outside, by error texts,
 * stored bytes, permission bits and the names left in the directories. The fixture puts a test in
 * a scratch working directory and holds the turns its stores wait at; paths are relative and the
 * umask is process-wide, so two of these tests can't share a process at the same time. Many tests
 * repeat their steps for the ways of making the new file, since the stored result must not depend
 * on that choice. Cases that change the process itself (user, limits, mounts) run in a forked
 * child that reports back as text, because a failed expectation there wouldn't reach the parent's
 * test run.
 */
#include "server/move_into_place.hpp"
#include "server/pending_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/scratch_dir.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
using testsupport::listTree;
using testsupport::modeOf;
using testsupport::readFile;
using testsupport::writeFile;
using namespace std::string_literals;
using Creation = PendingFile::Creation;

// The order counts: a test that stores to one target in each round expects the last entry's bytes
// to remain. A new enumerator has to be added here and in nameOf to be tested.
constexpr Creation kCreations[] = {Creation::Unnamed, Creation::HiddenName,
                                   Creation::HiddenWhenReplacing};

// Serves as trace label and, in some tests, as the stored bytes, so the names must differ for a
// check to tell which round stored last.
const char* nameOf(Creation how) {
  switch (how) {
    case Creation::Unnamed:
      return "unnamed";
    case Creation::HiddenName:
      return "hiddenName";
    case Creation::HiddenWhenReplacing:
      return "hiddenWhenReplacing";
  }
  return "?";
}

// What each of kCreations gives, one after the other.
std::string forEachCreation(const std::string& once) {
  // With three entries, "stored\n" becomes "stored\nstored\nstored\n", which is what a child
  // prints when it adds the same lines in each round.
  std::string all;
  for (std::size_t i = 0; i < std::size(kCreations); ++i) all += once;
  return all;
}

// Runs `body` in a child process and returns what it printed. With `asNobody` the child
// first gives up root, so permission checks apply to it; nullopt when that isn't possible.
std::optional<std::string> inChild(const std::function<std::string()>& body, bool asNobody) {
  // The child's text comes back through this pipe.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::nullopt;
  // The child gets a copy of the whole address space, so `body` may use the fixture through a
  // captured `this`. Ids, limits, signal settings and mounts it changes in its own namespace end
  // with it, but files it writes are real and the parent sees them.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string out;
    // Groups before user: once the user id is no longer root's, the process may not change its
    // group ids any more. A process that isn't root skips this and runs `body` as it is.
    if (asNobody && ::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(2);
    }
    // `body` returns here rather than exiting, and the child then leaves through _exit: the
    // fixture's destructor and exit handlers run in the parent alone, and buffered output
    // inherited from it isn't printed twice.
    out = body();
    ssize_t ignored = ::write(pipeFds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  // Reading ends when no write end is left open, which is why the parent closes its own copy
  // first; otherwise it would wait on itself. It also reads before it waits for the child: a child
  // with more text than the pipe holds would block in write while the parent blocked in waitpid.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed change of ids (exit status 2) and a death by signal both give nullopt, and text
  // already received is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A fresh working directory holding ./test/ with a directory "docs" and a file "file",
// and umask 022; the old directory and umask come back afterwards.
class Store : public ::testing::Test {
 protected:
  Store() {
    // First of all, since the relative paths below, and those in the tests, start from this
    // directory.
    dir_.enter();
    // Makes the modes predictable: a new file gets 0666 & ~022 = 0644, whatever umask the test run
    // was started with.
    dir_.setUmask(022);
    // On the tree's file system, where a store that replaces could have been made: it
    // never is, and nothing is left there.
    dir_.useAsTmpdir("spool");
    dir_.expectEmptyAtEnd("spool");
    fs::create_directories("test/docs");
    writeFile("test/file", "file");
  }

  const fs::path& scratch() const { return dir_.path(); }

  // Shared by the stores of one test, so that concurrent ones to the same directory wait for each
  // other. A pending file keeps a pointer to it; as a fixture member it outlives the files
  // declared in a test's body.
  DirectoryTurns turns_;

  // Stores `bytes` at `target` in one go.
  void store(const std::string& target, const std::string& bytes,
             Creation how = Creation::Unnamed) {
    // The ASSERTs here leave this helper only, not the test that called it, which goes on to its
    // own checks. That is also why the helper returns void.
    auto file = PendingFile::open(turns_, target, how);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->write(bytes).has_value());
    ASSERT_TRUE(file->commit().has_value());
  }

 private:
  testsupport::ScratchDir dir_{"store-test"};
};

// Each bad path is opened in each way of making the file, with the directory listing compared
// before and after. The reason is checked twice: as fixed text, and against the errno a plain open
// gives.
TEST_F(Store, OpenFindsTheErrorsOfOpeningForWritingAndMakesNothing) {
  // One byte over the 255 that a single step of a path may have.
  const std::string longName(256, 'n');
  const struct {
    // A std::string, not a const char*, because two cases hold a NUL; the `s` suffix on them keeps
    // what follows it, where a plain literal would end at the NUL.
    std::string target;
    std::string want;
    // False for the paths with a NUL: c_str() would end there, so a plain open of "./test/a\0b"
    // would create "./test/a" instead of failing.
    bool likeOpen;  // a plain open of the same path fails with the same reason
  } cases[] = {
      {"./test/docs/", "open ./test/docs/: is a directory", true},
      {"./test/docs", "open ./test/docs: is a directory", true},
      {"./test//", "open ./test//: is a directory", true},
      {"./test/docs/.", "open ./test/docs/.: is a directory", true},
      {"./test/docs/..", "open ./test/docs/..: is a directory", true},
      {"./test/new/", "open ./test/new/: is a directory", true},
      {"./test/file/", "open ./test/file/: is a directory", true},
      {"./test/nodir/x", "open ./test/nodir/x: no such file or directory", true},
      {"./test/nodir/x/", "open ./test/nodir/x/: no such file or directory", true},
      {"./test/file/x", "open ./test/file/x: not a directory", true},
      {"./test/file/.", "open ./test/file/.: not a directory", true},
      {"./test/" + longName, "open ./test/" + longName + ": file name too long", true},
      {"./test/" + longName + "/x", "open ./test/" + longName + "/x: file name too long", true},
      {"", "open : no such file or directory", true},
      {"./test/a\0b"s, "open ./test/a\0b: invalid argument"s, false},
      {"./test/docs/\0"s, "open ./test/docs/\0: invalid argument"s, false},
  };
  // A twin of the tree for the plain opens, which create what they can.
  fs::create_directories("twin/test/docs");
  writeFile("twin/test/file", "file");
  for (Creation how : kCreations) {
    for (const auto& c : cases) {
      SCOPED_TRACE(nameOf(how) + " "s + c.want);
      // Taken anew for each case, as the twin lies in the listed tree too: a plain open that
      // wrongly succeeded would add a file there, and that should fail one case, not those after
      // it.
      const auto before = listTree(".");
      auto file = PendingFile::open(turns_, c.target, how);
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().text(), c.want);
      EXPECT_EQ(listTree("."), before);
      if (c.likeOpen) {
        // Drops the leading "./", so "./test/docs/" becomes "./twin/test/docs/". The empty path
        // stays empty, or it would name the twin directory and give another error.
        std::string twin = c.target.empty() ? "" : "./twin/" + c.target.substr(2);
        int fd = ::open(twin.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        // Saved at once, since close and the expectations may change errno.
        int err = errno;
        if (fd >= 0) ::close(fd);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(file.error().code(), err) << std::strerror(err);
      }
    }
  }
}

// Five targets tell apart what can refuse a store: the directory takes no new file, the target is
// read-only, the target is writable but its directory isn't, and the directory can't be entered.
// The fifth must succeed, which shows that the child isn't simply refused everywhere.
TEST_F(Store, OpenRefusesWhatTheServerMayNotWrite) {
  // The child runs without root: the scratch folder must be reachable for it.
  fs::permissions(scratch(), fs::perms(0755));
  fs::permissions("test", fs::perms(0755));  // no new files here for others
  fs::create_directories("test/open");
  fs::permissions("test/open", fs::perms(0777));
  writeFile("test/open/ro", "ro");
  // Its directory is open to all, so a rename could replace this file without asking its mode. The
  // refusal has to come from the check of the target itself.
  fs::permissions("test/open/ro", fs::perms(0444));
  writeFile("test/open/rw", "rw");
  fs::permissions("test/open/rw", fs::perms(0666));
  fs::create_directories("test/locked");
  writeFile("test/locked/rw", "rw");
  // Writable to others, in a directory that isn't (0777 & ~022 = 0755). Opening the file for
  // writing would work, but a store needs to make a new entry beside it, so it must fail, and
  // already at open().
  fs::permissions("test/locked/rw", fs::perms(0666));
  fs::create_directories("test/private");
  // Without search permission for others, even looking up "x" in it fails.
  fs::permissions("test/private", fs::perms(0700));
  // A spool the child could use: its stores still make nothing there.
  fs::permissions("spool", fs::perms(0777));

  // Still right after the stores that succeed: they replace ./test/open/rw, so the names stay the
  // same.
  const auto before = listTree(".");
  auto printed = inChild(
      [this] {
        std::string out;
        for (Creation how : kCreations) {
          for (const char* target : {"./test/new", "./test/open/ro", "./test/locked/rw",
                                     "./test/private/x", "./test/open/rw"}) {
            auto file = PendingFile::open(turns_, target, how);
            if (!file) {
              out += file.error().text() + "\n";
              continue;
            }
            // Without root an unnamed file is given its name another way; show that works.
            auto stored = file->write(nameOf(how));
            // Commit is tried only after a full write, so `stored` holds the first failure if
            // there is one.
            if (stored) stored = file->commit();
            out += stored ? std::string("stored ") + target : stored.error().text();
            out += "\n";
          }
        }
        return out;
      },
      /*asNobody=*/true);
  if (!printed) GTEST_SKIP() << "cannot run a child without root privileges here";
  const std::string once =
      "open ./test/new: permission denied\n"
      "open ./test/open/ro: permission denied\n"
      "open ./test/locked/rw: permission denied\n"
      "open ./test/private/x: permission denied\n"
      "stored ./test/open/rw\n";
  EXPECT_EQ(*printed, forEachCreation(once));
  EXPECT_EQ(listTree("."), before);
  // std::end(...)[-1] is the last entry. Each round replaced the file with its own name, so
  // "hiddenWhenReplacing" is left.
  EXPECT_EQ(readFile("test/open/rw"), nameOf(std::end(kCreations)[-1]));
  // A new file under umask 022 would have 0644, so 0666 shows that the bits were taken from the
  // file replaced.
  EXPECT_EQ(modeOf("test/open/rw"), 0666u);
}

TEST_F(Store, AbsoluteTargetIsWalkedFromTheRootDirectory) {
  const std::string target = (scratch() / "test/docs/abs").string();
  // Were the scratch path relative, the test would pass without trying an absolute one.
  ASSERT_TRUE(target.starts_with("/"));
  store(target, "absolute");
  EXPECT_EQ(readFile("test/docs/abs"), "absolute");
  // The error names the path as it was given, not the step of it that was missing.
  auto missing = PendingFile::open(turns_, (scratch() / "test/nodir/x").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "open " + (scratch() / "test/nodir/x").string() + ": no such file or directory");
}

TEST_F(Store, ShorterUploadLeavesExactlyItsOwnBytes) {
  for (Creation how : kCreations) {
    SCOPED_TRACE(nameOf(how));
    // 10,000 old bytes against 9 new ones: writing over the old file without truncating it would
    // leave 9,991 of them behind.
    writeFile("test/docs/a.txt", std::string(10000, 'o'));
    store("./test/docs/a.txt", "new bytes", how);
    EXPECT_EQ(readFile("test/docs/a.txt"), "new bytes");
    // With no bytes, write() never enters its loop, and commit() must still put an empty file in
    // place.
    store("./test/docs/a.txt", "", how);
    EXPECT_EQ(readFile("test/docs/a.txt"), "");
    EXPECT_EQ(listTree("test/docs"), std::vector<std::string>{"a.txt"});
  }
}

TEST_F(Store, UncommittedFileLeavesTheDirectoryAsItWas) {
  writeFile("test/docs/old", "old content");
  for (Creation how : kCreations) {
    // The doubled slash is an empty step that the walk has to pass over; the third target is the
    // same file as the second.
    for (const char* target : {"./test/docs/old", "./test/docs/new", "./test//docs/new"}) {
      SCOPED_TRACE(nameOf(how) + " "s + target);
      const auto before = listTree(".");
      const auto docsBefore = listTree("test/docs");
      {
        // Both `file`, moved from by then, and `moved` are destroyed at the end of this block.
        // That is what removes the new file, so the checks on what is left come after it.
        auto file = PendingFile::open(turns_, target, how);
        ASSERT_TRUE(file.has_value()) << file.error().text();
        ASSERT_TRUE(file->write(std::string(100000, 'x')).has_value());
        // A moved-from file must not take the pending one down, nor leave its own behind.
        PendingFile moved = std::move(*file);
        // The descriptor went along with the move, so the new owner can go on appending.
        ASSERT_TRUE(moved.write("more").has_value());
        // Only a hidden name shows while the file is pending, beside the target, and
        // nothing in the spool.
        const bool replacing = target == "./test/docs/old"s;
        const bool hidden =
            how == Creation::HiddenName || (how == Creation::HiddenWhenReplacing && replacing);
        EXPECT_EQ(listTree("spool").size(), 0u);
        EXPECT_EQ(listTree("test/docs").size(), docsBefore.size() + (hidden ? 1 : 0));
        EXPECT_EQ(listTree(".").size(), before.size() + (hidden ? 1 : 0));
      }
      EXPECT_EQ(listTree("."), before);
      EXPECT_EQ(readFile("test/docs/old"), "old content");
    }
  }
}

// Each round stores twice: to a free name, where the umask decides the mode, and over a file,
// where that file's bits do.
TEST_F(Store, NewFileTakesTheUmaskAndAReplacedFileKeepsItsMode) {
  for (Creation how : kCreations) {
    // These give new files 0644, 0600 and 0666. The trace prints the mask in decimal, so 022 shows
    // as 18 and 077 as 63.
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
      SCOPED_TRACE(nameOf(how) + " umask "s + std::to_string(mask));
      ::umask(mask);
      // The round before left the file there, and the first store has to find the name free.
      fs::remove("test/docs/new");
      store("./test/docs/new", "n", how);
      EXPECT_EQ(modeOf("test/docs/new"), 0666u & ~mask);

      // None of the masks can make 0604 out of 0666, so finding it afterwards means it was copied
      // from the replaced file. Under 077 it also shows that the umask doesn't cut the copied
      // bits.
      fs::permissions("test/docs/new", fs::perms(0604));
      store("./test/docs/new", "replaced", how);
      EXPECT_EQ(modeOf("test/docs/new"), 0604u);
      EXPECT_EQ(readFile("test/docs/new"), "replaced");
    }
  }
}

// Descriptors this process has open.
std::size_t openDescriptors() {
  // The count includes the descriptor the iterator itself holds on the directory. It is there in
  // each count, so comparing two of them stays right.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Two writers and a reader meet at one target. Either writer may win, but neither the reader nor
// the end result may show a mixture or a part.
TEST_F(Store, ConcurrentStoresToOneTargetLeaveOneWhole) {
  const std::size_t descriptors = openDescriptors();
  const std::string big(1 << 20, 'a');
  // 307,207 bytes: 75 pieces of 4,096 and a last one of 7. The two uploads differ in letter and
  // length, so no mixture or cut-off version can pass for either.
  const std::string small((300 << 10) + 7, 'b');
  const std::string initial = "initial";
  for (Creation how : kCreations) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(nameOf(how) + " round "s + std::to_string(round));
      writeFile("test/docs/t", initial);
      // All three threads have to arrive before one goes on, so the stores overlap instead of
      // running one after the other.
      std::latch start(3);
      std::atomic<bool> done{false};
      // One slot per thread, the reader's last. They are read only after the joins, so they need
      // no lock.
      std::vector<std::string> errors(3);
      auto writer = [&](const std::string& bytes, std::string& error) {
        start.arrive_and_wait();
        auto file = PendingFile::open(turns_, "./test/docs/t", how);
        if (!file) {
          error = file.error().text();
          return;
        }
        // Small pieces keep both files pending for longer, 256 writes for the big one, which gives
        // the reader time to look in between.
        for (std::size_t at = 0; at < bytes.size(); at += 4096) {
          if (auto w = file->write(std::string_view(bytes).substr(at, 4096)); !w) {
            error = w.error().text();
            return;
          }
        }
        if (auto c = file->commit(); !c) error = c.error().text();
      };
      // Whatever a reader sees while both run is one version whole.
      std::thread reader([&] {
        start.arrive_and_wait();
        while (!done.load()) {
          std::string seen = readFile("test/docs/t");
          // The initial text is allowed as well, since the reader may look before the first
          // commit.
          if (seen != initial && seen != big && seen != small) {
            errors[2] = "reader saw " + std::to_string(seen.size()) + " bytes";
            return;
          }
        }
      });
      std::thread a(writer, std::cref(big), std::ref(errors[0]));
      std::thread b(writer, std::cref(small), std::ref(errors[1]));
      a.join();
      b.join();
      // Set only once both writers are done, so the reader watches across both commits.
      done = true;
      reader.join();
      for (const auto& e : errors) EXPECT_EQ(e, "");
      std::string stored = readFile("test/docs/t");
      EXPECT_TRUE(stored == big || stored == small) << stored.size() << " bytes";
      EXPECT_EQ(listTree("test/docs"), std::vector<std::string>{"t"});
    }
  }
  // A file handed on from one store to the next is closed once they are done.
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(Store, CopyFromAppendsTheSourceFromItsStartWithoutMovingIt) {
  std::string source;
  // The pattern repeats every 23 bytes, which doesn't divide the 32,768 of a user-space piece
  // (remainder 16), so a piece repeated or left out shifts the letters and is noticed. 100,000
  // bytes make three full pieces and one of 1,696.
  for (int i = 0; i < 100000; ++i) source.push_back(static_cast<char>('a' + i % 23));
  writeFile("source", source);
  // The user-space copy is taken when the source is on another file system.
  std::vector<fs::path> sources = {"source"};
  // Optional because not every system has /dev/shm; without it only the source in the scratch
  // directory is tried.
  std::optional<testsupport::ScratchDir> shm;
  if (fs::is_directory("/dev/shm")) {
    shm.emplace("store-test", "/dev/shm");
    sources.push_back(*shm / "source");
    writeFile(sources.back(), source);
  }
  for (Creation how : kCreations) {
    for (const auto& from : sources) {
      SCOPED_TRACE(nameOf(how) + " "s + from.string());
      int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // An offset in the middle shows two things at once: a copy that used it would miss the first
      // 1,234 bytes, and one that moved it would fail the check after the commit.
      ASSERT_EQ(::lseek(fd, 1234, SEEK_SET), 1234);
      auto file = PendingFile::open(turns_, "./test/docs/copy", how);
      ASSERT_TRUE(file.has_value()) << file.error().text();
      // Something before the copy, to show that copyFrom appends at the file's own position rather
      // than at its start.
      ASSERT_TRUE(file->write("head:").has_value());
      auto copied = file->copyFrom(fd, static_cast<std::int64_t>(source.size()));
      EXPECT_TRUE(copied.has_value()) << copied.error().text();
      ASSERT_TRUE(file->commit().has_value());
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1234);
      EXPECT_EQ(readFile("test/docs/copy"), "head:" + source);

      // A source shorter than promised is an error, and nothing is stored.
      auto shortFile = PendingFile::open(turns_, "./test/docs/short", how);
      ASSERT_TRUE(shortFile.has_value());
      // Ten bytes more than there are: the copy takes 100,000, meets the end and reports "100000
      // of 100010". Those bytes are already in the pending file, which is then dropped without a
      // commit.
      auto failed = shortFile->copyFrom(fd, static_cast<std::int64_t>(source.size()) + 10);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().text(), "write ./test/docs/short: data ended after " +
                                           std::to_string(source.size()) + " of " +
                                           std::to_string(source.size() + 10) + " bytes");
      ::close(fd);
    }
  }
  EXPECT_FALSE(fs::exists("test/docs/short"));
}

// Run in a child because the lowered limit and the ignored signal would otherwise stay with the
// test process and its later tests.
TEST_F(Store, WriteFailureKeepsTheOldFile) {
  writeFile("test/docs/old", "old content");
  // A file size limit makes writes fail the way a full disk does, without filling one.
  auto printed = inChild(
      [this] {
        std::string out;
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child. The report is not affected, as the limit doesn't apply to a pipe.
        struct rlimit limit {
          4096, 4096
        };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed"s;
        for (Creation how : kCreations) {
          auto file = PendingFile::open(turns_, "./test/docs/old", how);
          if (!file) return file.error().text();
          // The kernel takes the first 4,096 bytes as a short write; write() retries with the
          // other 5,904 and gets the error.
          auto wrote = file->write(std::string(10000, 'x'));
          out += wrote ? "written" : wrote.error().text();
          out += "\n";
          int fd = ::open("test/file", O_RDONLY | O_CLOEXEC);
          // The source does hold these 4 bytes, so the failure isn't about short data: the pending
          // file already stands at the limit. EFBIG is not among the errors that make copyFrom go
          // over to user space, so it is returned directly.
          auto copied = file->copyFrom(fd, 4);
          ::close(fd);
          out += copied ? "copied" : copied.error().text();
          out += "\n";
        }
        return out;
      },
      /*asNobody=*/false);
  ASSERT_TRUE(printed.has_value());
  const std::string once =
      "write ./test/docs/old: file too large\n"
      "write ./test/docs/old: file too large\n";
  EXPECT_EQ(*printed, forEachCreation(once));
  EXPECT_EQ(readFile("test/docs/old"), "old content");
  EXPECT_EQ(listTree("test/docs"), std::vector<std::string>{"old"});
}

// A successful commit leaves the object with no descriptor, and write() and commit() both test for
// that first and answer EBADF.
TEST_F(Store, CommitIsFinal) {
  auto file = PendingFile::open(turns_, "./test/docs/once");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write("one").has_value());
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_FALSE(file->write("two").has_value());
  auto again = file->commit();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "rename ./test/docs/once: bad file descriptor");
  EXPECT_EQ(readFile("test/docs/once"), "one");
}

TEST_F(Store, LongestNameStillGetsAHiddenName) {
  // As long as one step may be. The hidden name keeps 240 bytes of it: 1 + 240 + 8 + 6 = 255; with
  // the whole name it would be 270 and the file couldn't be made.
  const std::string name(255, 'L');
  for (Creation how : kCreations) {
    SCOPED_TRACE(nameOf(how));
    store("./test/docs/" + name, "long", how);
    EXPECT_EQ(readFile("test/docs/" + name), "long");
    store("./test/docs/" + name, "again", how);
    EXPECT_EQ(readFile("test/docs/" + name), "again");
  }
  EXPECT_EQ(listTree("test/docs"), std::vector<std::string>{name});
}

TEST_F(Store, ReplacingFileWhoseRenameFailsLeavesNothingBehind) {
  for (Creation how : kCreations) {
    SCOPED_TRACE(nameOf(how));
    writeFile("test/docs/t", "old");
    {
      auto file = PendingFile::open(turns_, "./test/docs/t", how);
      ASSERT_TRUE(file.has_value()) << file.error().text();
      ASSERT_TRUE(file->write("new").has_value());
      // A directory took the target's place meanwhile.
      fs::remove("test/docs/t");
      // Renaming a file over a directory fails with EISDIR. Before that, commit() has to leave the
      // directory's mode alone, since only a replaced file passes its bits on.
      fs::create_directories("test/docs/t/in");
      auto committed = file->commit();
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(committed.error().text(), "rename ./test/docs/t: is a directory");
    }
    EXPECT_EQ(listTree("spool"), std::vector<std::string>{});
    EXPECT_EQ(listTree("test/docs"), (std::vector<std::string>{"t/", "t/in/"}));
    // Clears the directory away so that the next round can write a plain file under this name.
    fs::remove_all("test/docs/t");
  }
}

TEST_F(Store, SpoolOnAnotherFileSystemLeavesTheStoreBesideTheTarget) {
  struct stat shm {};
  struct stat here {};
  // The test means something only if the device numbers differ, as that is what decides whether
  // the spool can be used.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(".", &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  }
  testsupport::ScratchDir shmSpool("store-test", "/dev/shm");
  shmSpool.useAsTmpdir();
  shmSpool.expectEmptyAtEnd();
  for (Creation how : kCreations) {
    SCOPED_TRACE(nameOf(how));
    writeFile("test/docs/t", "old");
    fs::permissions("test/docs/t", fs::perms(0604));
    auto file = PendingFile::open(turns_, "./test/docs/t", how);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->write("new").has_value());
    // A file asked for by hidden name would have its name from the start, so an empty spool shows
    // it was made elsewhere. An unnamed one wouldn't show in either place.
    EXPECT_EQ(shmSpool.entries(), std::vector<std::string>{});
    ASSERT_TRUE(file->commit().has_value());
    EXPECT_EQ(readFile("test/docs/t"), "new");
    EXPECT_EQ(modeOf("test/docs/t"), 0604u);
    EXPECT_EQ(listTree("test/docs"), std::vector<std::string>{"t"});
  }
}

// Equal device numbers make the spool look usable, and only the rename at commit finds out. The
// store must then copy its bytes to a new file beside the target and finish as usual.
TEST_F(Store, SpoolOnAnotherMountOfTheTreesFileSystemLeavesTheStoreWhole) {
  // The spool another mount of the tree's file system: the same device, but a rename
  // across mounts would fail (EXDEV).
  fs::create_directories("elsewhere");
  writeFile("test/docs/t", "old");
  fs::permissions("test/docs/t", fs::perms(0604));
  auto printed = inChild(
      [this] {
        // The order matters: a namespace of its own, then private propagation, and only then the
        // bind mount. Propagation left shared could carry the mount back to the system's other
        // namespaces.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("elsewhere", "spool", nullptr, MS_BIND, nullptr) != 0) {
          return "no mounts"s;
        }
        std::string out;
        for (Creation how : kCreations) {
          // The text differs from round to round, so a store that reported success but left the
          // former file would read as "wrong bytes".
          std::string bytes = nameOf(how) + std::string(100000, '.');
          auto file = PendingFile::open(turns_, "./test/docs/t", how);
          if (!file) return file.error().text();
          auto stored = file->write(bytes);
          if (stored) stored = file->commit();
          out += stored ? (readFile("test/docs/t") == bytes ? "stored" : "wrong bytes")
                        : stored.error().text();
          out += "\n";
        }
        return out;
      },
      /*asNobody=*/false);
  // A child that died is a failure, unlike one that says it may not mount, which only skips the
  // test.
  ASSERT_TRUE(printed.has_value());
  if (*printed == "no mounts") GTEST_SKIP() << "needs root to mount in a namespace of its own";
  EXPECT_EQ(*printed, forEachCreation("stored\n"));
  // The bits set before the child started have come through three replacements.
  EXPECT_EQ(modeOf("test/docs/t"), 0604u);
  EXPECT_EQ(listTree("test/docs"), std::vector<std::string>{"t"});
  // This directory lay behind "spool" in the child, so a staged file left over there would be seen
  // here.
  EXPECT_EQ(listTree("elsewhere"), std::vector<std::string>{});
}

TEST_F(Store, ReplacedFileInASetGroupIdDirectoryTakesTheDirectorysGroup) {
  constexpr gid_t kGroup = 65534;
  fs::create_directories("test/shared");
  // If the process already had this group, its files would get it without any help from the
  // directory and the test would prove nothing. A uid of -1 leaves the owner as it is.
  if (::getegid() == kGroup || ::chown("test/shared", static_cast<uid_t>(-1), kGroup) != 0) {
    GTEST_SKIP() << "needs root to give a directory another group";
  }
  fs::permissions("test/shared", fs::perms(02775));
  for (Creation how : kCreations) {
    SCOPED_TRACE(nameOf(how));
    store("./test/shared/f", "first", how);
    // The second store is the one at risk: a replacing file made in the spool and renamed across
    // would bring the spool's group with it.
    store("./test/shared/f", "second", how);
    struct stat st {};
    ASSERT_EQ(::stat("test/shared/f", &st), 0);
    EXPECT_EQ(st.st_gid, kGroup);
    fs::remove("test/shared/f");
  }
}

// Opens a spooled file as the form parse leaves it: mode 0600, open for reading.
int spool(const fs::path& path, const std::string& bytes) {
  writeFile(path, bytes);
  // Differs from the modes expected after a move (0644 and 0640), so a move that forgot to set the
  // mode would be noticed.
  fs::permissions(path, fs::perms(0600));
  // The caller closes the descriptor; -1 means the open failed. Read-only is enough for
  // moveIntoPlace, since fchmod asks for ownership, not for write access.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

TEST_F(Store, MoveIntoPlaceRenamesWithinOneFileSystem) {
  fs::create_directories("tmp");
  int fd = spool("tmp/multipart-1", "spooled bytes");
  ASSERT_GE(fd, 0);
  auto moved = moveIntoPlace("./test/docs/big", "tmp/multipart-1", fd);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(*moved, Placement::Moved);
  EXPECT_EQ(readFile("test/docs/big"), "spooled bytes");
  // 0666 & ~022, learnt from a probe file in the target's directory; the spooled file itself came
  // with 0600.
  EXPECT_EQ(modeOf("test/docs/big"), 0644u);
  EXPECT_FALSE(fs::exists("tmp/multipart-1"));
  ::close(fd);

  // Replacing keeps the replaced file's mode, and leaves no tail of it.
  fs::permissions("test/docs/big", fs::perms(0640));
  // 5,000 bytes to be replaced by 5, so a tail of the old file would show at once.
  std::string longer(5000, 'z');
  writeFile("test/docs/big", longer);
  fd = spool("tmp/multipart-2", "short");
  moved = moveIntoPlace("./test/docs/big", "tmp/multipart-2", fd);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(*moved, Placement::Moved);
  EXPECT_EQ(readFile("test/docs/big"), "short");
  EXPECT_EQ(modeOf("test/docs/big"), 0640u);
  ::close(fd);
  EXPECT_EQ(listTree("test/docs"), std::vector<std::string>{"big"});
  EXPECT_TRUE(listTree("tmp").empty());
}

// The target is checked before the spooled file is looked at, with the same texts as
// PendingFile::open, so an error leaves that file where it was.
TEST_F(Store, MoveIntoPlaceGivesTheOpenErrorsAndMovesNothing) {
  fs::create_directories("tmp");
  int fd = spool("tmp/multipart-1", "spooled");
  ASSERT_GE(fd, 0);
  const struct {
    const char* target;
    const char* want;
  } cases[] = {
      {"./test/docs/", "open ./test/docs/: is a directory"},
      {"./test/docs", "open ./test/docs: is a directory"},
      {"./test/nodir/x", "open ./test/nodir/x: no such file or directory"},
      {"./test/file/x", "open ./test/file/x: not a directory"},
      {"", "open : no such file or directory"},
  };
  const auto before = listTree(".");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto moved = moveIntoPlace(c.target, "tmp/multipart-1", fd);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().text(), c.want);
    EXPECT_EQ(listTree("."), before);
  }
  ::close(fd);
  EXPECT_EQ(readFile("tmp/multipart-1"), "spooled");
}

TEST_F(Store, MoveIntoPlaceLeavesAnotherFileSystemsFileToBeCopied) {
  struct stat shm {};
  struct stat here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(".", &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  }
  testsupport::ScratchDir shmDir("store-test", "/dev/shm");
  const fs::path from = shmDir / "spool";
  int fd = spool(from, "elsewhere");
  ASSERT_GE(fd, 0);
  auto moved = moveIntoPlace("./test/docs/x", from, fd);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  // A result, not an error: the target is fine, and the caller is asked to copy the bytes.
  EXPECT_EQ(*moved, Placement::NeedsCopy);
  EXPECT_EQ(readFile(from), "elsewhere");
  EXPECT_FALSE(fs::exists("test/docs/x"));
  EXPECT_EQ(listTree("test/docs"), std::vector<std::string>{});

  // The caller's fallback: a copy through a pending file.
  auto file = PendingFile::open(turns_, "./test/docs/x");
  ASSERT_TRUE(file.has_value());
  // 9 is the length of "elsewhere". The descriptor from the attempted move still serves, as the
  // file was neither renamed nor closed.
  ASSERT_TRUE(file->copyFrom(fd, 9).has_value());
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(readFile("test/docs/x"), "elsewhere");
  ::close(fd);
}

TEST_F(Store, MoveIntoPlaceRenamesOnlyTheFileItWasHanded) {
  fs::create_directories("tmp");
  int fd = spool("tmp/multipart-1", "handed");
  ASSERT_GE(fd, 0);
  // The name now means another file; the open one is what must be stored.
  fs::rename("tmp/multipart-1", "tmp/elsewhere");
  // The handed file still exists under its other name, so this one has a different inode number.
  // That is what moveIntoPlace compares between the descriptor and the name.
  writeFile("tmp/multipart-1", "impostor");
  auto moved = moveIntoPlace("./test/docs/x", "tmp/multipart-1", fd);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  // Renaming by name alone would have reported Moved and stored "impostor".
  EXPECT_EQ(*moved, Placement::NeedsCopy);
  EXPECT_EQ(readFile("tmp/multipart-1"), "impostor");
  EXPECT_FALSE(fs::exists("test/docs/x"));
  ::close(fd);
}

}  // namespace
}  // namespace server
