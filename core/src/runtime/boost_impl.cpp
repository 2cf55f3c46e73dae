// Separate compilation of Boost.Asio and Boost.Beast: their implementations are
// compiled here once instead of in every translation unit that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
