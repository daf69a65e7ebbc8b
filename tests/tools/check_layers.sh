#!/bin/sh
# The layer rule over the sources and the built objects (cmake/check_layers.py):
#   check_layers.sh includes ROOT            no include runs up the layers
#   check_layers.sh calls LAYER=OBJECTS...   no object needs a symbol of a higher layer
set -eu
exec python3 "$(dirname "$0")/../../cmake/check_layers.py" "$@"
