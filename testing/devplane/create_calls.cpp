// How many creates reached the plane: lets end-to-end tests see that a
// repeated request was answered without a second create.

#include "testing/devplane/plane_impl.hpp"

namespace qor::testing {

std::size_t DevPlane::create_calls() const { return impl_->create_calls(); }

}  // namespace qor::testing
