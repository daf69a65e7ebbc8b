#!/bin/sh
# The library must export only the host interface: the MIRP_AMS_/NET_DALARM_
# functions and the Kavrin classes. OpenSSL is bound at run time, never linked.
set -eu
lib="$1"
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt \
      | grep -v -E '^(MIRP_AMS_|NET_DALARM_)' \
      | grep -v -E '^((typeinfo|typeinfo name|vtable|VTT) for )?Kavrin::' \
      | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
# Exported class members that hosts build against.
for want in 'Kavrin::CCycleBuffer::CCycleBuffer(Kavrin::CCycleBuffer const&)' \
            'Kavrin::CCycleBuffer::operator=(Kavrin::CCycleBuffer const&)' \
            'vtable for Kavrin::CCycleBuffer'; do
  if ! nm -D --defined-only "$lib" | awk '{print $3}' | c++filt | grep -qxF "$want"; then
    echo "missing export: $want"; exit 1
  fi
done
if nm -D --undefined-only "$lib" | grep -E ' (SSL_|EVP_|OPENSSL_|CRYPTO_|BIO_)' ; then
  echo "OpenSSL must not be linked"; exit 1
fi
if ldd "$lib" | grep -E 'libssl|libcrypto'; then
  echo "OpenSSL must not be a link dependency"; exit 1
fi
echo "exports ok"
