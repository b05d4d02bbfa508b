// The queue dumps of the real qlnprint, read back with qlnd's reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/ZnCheckSum.h"
#include "foundation/ZnUniString.h"
#include "wire/ZnPrintQueueRecords.h"

namespace printdump_test {

// mkdtemp fills in the X's of name in place, so name itself is the path of the new directory. A
// failure gives an empty string, which the test must check before it builds paths from it.
std::string Scratch() {
  char name[] = "/tmp/qlnprint-dump-XXXXXX";
  return mkdtemp(name) != nullptr ? name : "";
}

// A failed ASSERT_NE returns from this function alone; the calling test runs on with the failure
// recorded.
void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Runs qlnprint with the arguments, its output thrown away; its exit status.
int RunHelper(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, stdout and stderr both go to /dev/null, so the helper's report does not mix
    // with the test's output.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // execv wants a null-terminated array of non-const pointers but does not change the strings,
    // so the casts are harmless. The pointers stay valid because args outlives the call.
    std::vector<char*> argv{const_cast<char*>(QLNPRINT_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QLNPRINT_PATH, argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, and the parent then sees 127 instead of the expected 0.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1, which no normal exit can
  // give.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Text(const ZnPrintText& t) { return std::string(t.Value().Data(), t.Value().Length()); }

// The id expected for a job text is the low 16 bits of its checksum, so a sum of 0x12345 would
// give 0x2345.
uint16_t IdOf(const char* job) { return static_cast<uint16_t>(ZnCheckSum::Sum(ZnUniString(job)) & 0xFFFF); }

TEST(PrintHelperDump, QlndReadsTheHelpersDump) {
  const std::string dir = Scratch();
  ASSERT_FALSE(dir.empty());
  // Three jobs in the T3 layout; the last repeats the first job's text.
  WriteFile(dir + "/listing",
            "lp-42  carol  2048  Mar  3  10:15\n"
            "[exec;x]  $env(HOME)  99999999999  Mar  3  10:16\n"
            "lp-42  dave  1  Mar  3  10:17\n");
  const std::string queue = dir + "/lp";
  // The lock file exists before the run, and the check after it proves that the helper removed it.
  WriteFile(queue + ".lck", "");
  // The two clock readings bracket the run, so the submission times in the dump can be checked
  // without knowing the exact second.
  uint32_t before = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(RunHelper({"--get_queue", "/bin/cat " + dir + "/listing", queue, dir}), 0);
  uint32_t after = static_cast<uint32_t>(time(nullptr));
  EXPECT_NE(access((queue + ".lck").c_str(), F_OK), 0);

  ZnPrintQueue jobs;
  ASSERT_TRUE(jobs.Load(ZnUniString(queue.c_str())));
  ASSERT_EQ(jobs.Count(), 3u);
  // The wanted values cover the edge cases: 99999999999 does not fit in 32 bits and must come out
  // as 0xFFFFFFFF, and the Tcl syntax in the second job must come through as plain text, neither
  // run nor substituted.
  struct Want {
    uint16_t id;
    const char* owner;
    uint32_t size;
    const char* comment;
  } const want[] = {
      {IdOf("lp-42"), "carol", 2048, "lp-42"},
      {IdOf("[exec;x]"), "$env(HOME)", 0xFFFFFFFFu, "[exec;x]"},
      // The same job text again: the next free id, so a cancel reaches this job alone.
      {static_cast<uint16_t>(IdOf("lp-42") + 1), "dave", 1, "lp-42"},
  };
  ZnPrintQueueItemInfo job;
  for (const Want& w : want) {
    ASSERT_TRUE(jobs.Next(job));
    EXPECT_EQ(job->job_id, w.id);
    EXPECT_EQ(job->status, 0);
    EXPECT_EQ(job->size, w.size);
    EXPECT_GE(job->time_submitted, before);
    EXPECT_LE(job->time_submitted, after);
    EXPECT_EQ(Text(job->user_name), w.owner);
    EXPECT_EQ(Text(job->status_string), "Queued");
    EXPECT_EQ(Text(job->comment), w.comment);
  }
  EXPECT_FALSE(jobs.Next(job));
  // Carol's and dave's jobs share the text lp-42, so finding dave by the third id shows that the
  // id alone tells them apart.
  ASSERT_TRUE(jobs.Find(want[2].id, job));
  EXPECT_EQ(Text(job->user_name), "dave");
  std::string cleanup = "rm -rf " + dir;
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

}  // namespace printdump_test
