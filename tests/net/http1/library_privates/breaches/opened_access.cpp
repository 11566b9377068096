// Opens every class's private members to this file.
#define private public
#include <boost/asio/io_context.hpp>
