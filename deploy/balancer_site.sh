# shellcheck shell=bash
# Sourced by the deploy tests: turns the shipped balancer site into one that runs
# inside a test, so the tests exercise the very file an operator installs.

# Writes to stdout the site `balance` with the instances' addresses, the test's
# certificate, key and password file (cert.pem, key.pem, htpasswd in `dir`), the
# proxy snippet's path and the test's listen addresses in place of the
# operator's. Fails when the site has changed shape so that a placeholder would
# survive.
balancer_site() { # balance.conf snippet dir tls-listen plain-listen instance-address...
  local balance=$1 snippet=$2 dir=$3 tls=$4 plain=$5
  shift 5
  local subst=() i=1 out
  for a in "$@"; do
    subst+=(-e "s/192\.0\.2\.1$i:8181/$a:8181/")
    i=$((i + 1))
  done
  # Fewer instances than the site names: the rest go.
  for ((; i <= 3; i++)); do subst+=(-e "/192\.0\.2\.1$i:8181/d"); done
  out=$(sed "${subst[@]}" \
    -e "s#/etc/ssl/uploadserver/fullchain.pem#$dir/cert.pem#" \
    -e "s#/etc/ssl/uploadserver/privkey.pem#$dir/key.pem#" \
    -e "s#/etc/nginx/snippets/uploadserver-proxy.conf#$snippet#" \
    -e "s#/etc/nginx/uploadserver.htpasswd#$dir/htpasswd#" \
    -e "s#https://\$host\$request_uri#https://\$host:${tls##*:}\$request_uri#" \
    -e "s/listen 443 ssl;/listen $tls ssl;/; s/listen 80;/listen $plain;/" \
    -e '/^ *#/d; /listen \[::\]/d' -e 's/upload\.example\.org/localhost/' "$balance")
  for n in 192.0.2 /etc/ssl /etc/nginx "listen 443" "listen 80;"; do
    if grep -q "$n" <<<"$out"; then
      echo "FAIL: balance.conf changed shape: '$n' left in the test's copy" >&2
      return 1
    fi
  done
  printf '%s\n' "$out"
}

# Writes to stdout an nginx main configuration that keeps everything in `work`
# and includes the given sites.
balancer_nginx_conf() { # work site...
  local work=$1 site
  shift
  cat <<EOF
daemon off;
# Workers as root: they only need the private test folder, which is 0700.
user root;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $work/nginx-temp/body;
  proxy_temp_path $work/nginx-temp/proxy;
  fastcgi_temp_path $work/nginx-temp/fastcgi;
  uwsgi_temp_path $work/nginx-temp/uwsgi;
  scgi_temp_path $work/nginx-temp/scgi;
EOF
  for site in "$@"; do echo "  include $site;"; done
  echo "}"
  mkdir -p "$work/nginx-temp"
}
