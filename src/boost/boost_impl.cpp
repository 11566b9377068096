// The single translation unit that holds the compiled parts of Asio, Asio's
// TLS support and Beast. Everything else includes their headers only.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
