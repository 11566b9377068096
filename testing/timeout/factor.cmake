# The test timeout factor for ctest, read by the rule of
# testing/timeout/factor.hpp: QOR_TEST_TIMEOUT_FACTOR when it is a whole
# number from 1 to 1000 written without a sign, blank or leading zero, else
# QOR_TEST_TIMEOUT_SCALE (the build's own scale, set before this is
# included; 1 when it is not). Leaves the factor in QOR_TEST_TIMEOUT_FACTOR
# and in the environment every test starts with.
if(NOT QOR_TEST_TIMEOUT_SCALE)
  set(QOR_TEST_TIMEOUT_SCALE 1)
endif()
if(NOT "$ENV{QOR_TEST_TIMEOUT_FACTOR}" MATCHES "^([1-9][0-9]?[0-9]?|1000)$")
  set(ENV{QOR_TEST_TIMEOUT_FACTOR} ${QOR_TEST_TIMEOUT_SCALE})
endif()
set(QOR_TEST_TIMEOUT_FACTOR $ENV{QOR_TEST_TIMEOUT_FACTOR})
