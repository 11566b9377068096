// Built one way for one version of the library only.
#include <boost/asio/version.hpp>

#if BOOST_ASIO_VERSION == 102600
inline constexpr bool kFast = true;
#else
inline constexpr bool kFast = false;
#endif
