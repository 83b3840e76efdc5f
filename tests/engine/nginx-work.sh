# Sourced by the engine's nginx scripts once $src is set: loads tools/nginx-env.sh and makes
# $work, a fresh folder with www/ (readable by nginx's workers) and out/ below it; nginx
# stops and the folder goes when the script exits.
source "$src/tools/nginx-env.sh"
source "$src/tests/engine/nginx-quiet.sh"
work=$(mktemp -d)
trap 'nginx_stop; rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/www" "$work/out"
chmod 755 "$work/www"
