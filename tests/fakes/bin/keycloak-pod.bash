# Read by the stand-in pod's bash before the script (as $BASH_ENV): the
# pod's kcadm.sh becomes the recording one beside the kubectl stand-in.
function /opt/bitnami/keycloak/bin/kcadm.sh { "$FAKE_KCADM" "$@"; }
