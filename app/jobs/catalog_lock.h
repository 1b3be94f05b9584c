// with_catalog: one catalog step under the catalog mutex of the application
// state. A poisoned mutex gives "Recovery catalog is unavailable", a catalog
// failure its display text; the lock is released before returning.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "app/acquisition/source_imaging.h"
#include "app/catalog/catalog_error.h"
#include "app/runtime/app_state.h"
#include "base/result.h"

namespace holven::jobs {

using acquisition::kCatalogUnavailable;

// `step(catalog::Connection&)` returns Result<T, catalog::CatalogError> or
// Result<T, std::string>.
template <class Step>
auto with_catalog(const shell::CatalogHandle& catalog, Step step) {
  using StepResult = std::invoke_result_t<Step, catalog::Connection&>;
  using Value = typename StepResult::value_type;
  using Out = Result<Value, std::string>;
  auto locked = catalog->lock();
  if (!locked.ok()) return Out(Err(std::string(kCatalogUnavailable)));
  StepResult result = step(**locked);
  if (!result.ok()) {
    if constexpr (std::is_same_v<typename StepResult::error_type, std::string>) {
      return Out(Err(std::move(result).error()));
    } else {
      return Out(Err(result.error().text()));
    }
  }
  if constexpr (std::is_void_v<Value>) {
    return Out();
  } else {
    return Out(std::move(result).value());
  }
}

}  // namespace holven::jobs
