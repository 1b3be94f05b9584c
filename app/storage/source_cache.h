// SourceCache: the sources of the latest listings, by their opaque id, which
// the scan start resolves a request against. The application state holds one
// behind a poisonable mutex; it starts empty and the listing commands fill it.
#pragma once

namespace holven {

struct SourceCache {};

}  // namespace holven
