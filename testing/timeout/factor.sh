# The test timeout factor for shell tests, read by the rule of
# testing/timeout/factor.hpp: QOR_TEST_TIMEOUT_FACTOR when it is a whole
# number from 1 to 1000 written without a sign, blank or leading zero, else 1 (docs/development.md, "Time bounds in tests").
# Sourced by scripts/lib/common.sh.
#   qor_factor_valid TEXT   whether TEXT is such a number
#   qor_test_timeout_factor the factor in effect
#   qor_scaled N            N times it

qor_factor_valid() {
  [[ "${1:-}" =~ ^[1-9][0-9]{0,3}$ ]] && (( $1 <= 1000 ))
}

qor_test_timeout_factor() {
  if qor_factor_valid "${QOR_TEST_TIMEOUT_FACTOR:-}"; then
    echo "$QOR_TEST_TIMEOUT_FACTOR"
  else
    echo 1
  fi
}

qor_scaled() {
  echo $(( $1 * $(qor_test_timeout_factor) ))
}
