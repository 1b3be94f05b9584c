// Pieces the deep-scan tests share: a catalog in a temporary folder with one
// deep job, and a bound destination with a private output directory in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/catalog/results.h"
#include "app/shell/app_state.h"
#include "app/storage/output_directories.h"
#include "tests/support/destination_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::jobs::deep_scan_test {

inline shell::CatalogHandle open_test_catalog(const testing::TempDir& dir) {
  auto connection = catalog::open_catalog(dir.file("catalog.sqlite3"));
  EXPECT_TRUE(connection.ok()) << connection.error().text();
  return std::make_shared<PoisonableMutex<catalog::Connection>>(std::move(connection).value());
}

// Poisons the handle's lock for good: a holder fails while it holds it.
inline void poison(const shell::CatalogHandle& catalog) {
  try {
    auto guard = catalog->lock();
    throw 1;
  } catch (int) {
  }
}

inline catalog::ScanJob job_row(const shell::CatalogHandle& catalog, const std::string& id) {
  auto guard = catalog->lock();
  auto job = catalog::get_job(**guard, id);
  EXPECT_TRUE(job.ok() && job->has_value());
  return job.ok() && job->has_value() ? **job : catalog::ScanJob{};
}

inline std::uint64_t stored_results(const shell::CatalogHandle& catalog, const std::string& id) {
  auto guard = catalog->lock();
  auto page = catalog::list_results_page(**guard, id, ResultFilter{}, 0, 1000);
  EXPECT_TRUE(page.ok());
  return page.ok() ? page->results.size() : 0;
}

struct CatalogWithJob {
  testing::TempDir dir;
  shell::CatalogHandle catalog = open_test_catalog(dir);
  std::string job_id = "scan-0000000000001-00000001-00000001";

  CatalogWithJob() {
    auto guard = catalog->lock();
    EXPECT_TRUE(catalog::create_job(**guard, job_id, "/images/disk.img", "disk_image").ok());
  }
};

// A destination and the deep scan's private output directory inside it.
struct DestinationWithOutput : storage::testing::BoundDestination {
  storage::OutputDirectoryBinding output =
      storage::create_private_output_directory(access, bound, child("Holvenmarsh Scan 1-00000001"), std::nullopt)
          .value();

  // Moves the destination away and puts a new folder at its path.
  void replace_destination() {
    std::filesystem::rename(path, path + ".old");
    std::filesystem::create_directory(path);
  }
};

}  // namespace holven::jobs::deep_scan_test
