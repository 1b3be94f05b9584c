// A process killed in the middle of a batch insert must leave a catalog that
// opens, passes SQLite's integrity checks and holds whole batches only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/catalog/catalog_fixture.h"

namespace holven::catalog {
namespace {

using namespace holven::catalog::testing;

constexpr int kBatchSize = 250;

// Runs in the child: inserts batches until killed.
[[noreturn]] void insert_batches_forever(const std::string& path, int round) {
  auto opened = open_catalog(path);
  if (!opened.ok()) _exit(2);
  Connection conn = std::move(opened).value();
  for (int batch = 0;; ++batch) {
    auto items = make_items(kBatchSize, "r" + std::to_string(round) + "b" + std::to_string(batch) + "-");
    if (!insert_results(conn, "job-1", items).ok()) _exit(3);
  }
}

// Kills and reaps the child if the test leaves early.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

TEST(CrashDuringInsert, LeavesWholeBatchesOnly) {
  holven::testing::TempDir dir;
  const std::string path = dir.file("recovery-catalog.sqlite3");
  {
    Connection conn = must(open_catalog(path));
    must(create_job(conn, "job-1", "/source", "folder"));
  }
  std::int64_t previous = 0;
  for (int round = 0; round < 3; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) insert_batches_forever(path, round);
    ChildGuard guard{child};

    // Let the child commit some batches, then kill it at an arbitrary point.
    Connection watcher = must(open_catalog(path));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (query_int(watcher, "SELECT count(*) FROM results") < previous + 2 * kBatchSize &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(700 * round + 300));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    guard.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);

    Connection conn = must(open_catalog(path));
    EXPECT_EQ(query_text(conn, "PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(conn.execute_batch("INSERT INTO result_search (result_search) VALUES ('integrity-check')").ok());
    std::int64_t rows = query_int(conn, "SELECT count(*) FROM results");
    EXPECT_GT(rows, previous);
    EXPECT_EQ(rows % kBatchSize, 0);
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM (SELECT substr(item_id, 1, instr(item_id, '-')) AS batch, "
                              "count(*) AS n FROM results GROUP BY batch HAVING n != " +
                                  std::to_string(kBatchSize) + ")"),
              0);
    EXPECT_EQ(query_int(conn, "SELECT item_count FROM jobs"), rows);
    EXPECT_EQ(query_int(conn, "SELECT total_bytes FROM jobs"), rows * 100);
    previous = rows;
  }
}

}  // namespace
}  // namespace holven::catalog
