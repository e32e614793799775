#!/bin/bash
# Recording stand-in for Keycloak's kcadm.sh: appends its argument vector to
# $FAKE_KUBECTL_DIR/kcadm-calls (count, then each argument, NUL after each).
# FAKE_KCADM_REFUSE_LOGIN=1 refuses the login ("config credentials").
set -u
{
  printf '%d\0' "$#"
  printf '%s\0' "$@"
} >>"$FAKE_KUBECTL_DIR/kcadm-calls"
if [[ ${1:-} == config && -n ${FAKE_KCADM_REFUSE_LOGIN:-} ]]; then
  echo "Invalid user credentials [invalid_grant]" >&2
  exit 1
fi
if [[ ${1:-} == config ]]; then
  echo "Logging into http://localhost:8080 as user keycloak of realm master"
else
  echo "Created new user with id '0f6c6c8e'"
fi
