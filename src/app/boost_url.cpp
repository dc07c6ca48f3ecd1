// Boost.URL's compiled part. Debian's 1.81 packages used here ship its
// headers without the library, so its sources are built into the program
// from this one translation unit (its documented header-only use).
#include <boost/url/src.hpp>
