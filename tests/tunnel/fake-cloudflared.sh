#!/bin/sh
# A stand-in for the tunnel program in the unit tests: the usual start-up lines on standard error, the
# public address in the mode that FAKE_TUNNEL_MODE names, then it stays up until killed.
D="${FAKE_TUNNEL_DOMAIN:-trycloudflare.com}"
[ -n "$FAKE_TUNNEL_ARGS" ] && echo "$*" >> "$FAKE_TUNNEL_ARGS"
[ -n "$FAKE_TUNNEL_PIDS" ] && echo "$$" >> "$FAKE_TUNNEL_PIDS"
echo "2026-09-14T10:00:00Z INF Thank you for trying Cloudflare Tunnel. Doing so, without a Cloudflare account, is a quick way to experiment and try it out." >&2
echo "2026-09-14T10:00:00Z INF Requesting new quick Tunnel on trycloudflare.com..." >&2
case "$FAKE_TUNNEL_MODE" in
  twice)
    echo "2026-09-14T10:00:01Z INF |  https://first-link-one.$D                                              |" >&2
    echo "2026-09-14T10:00:01Z INF |  https://second-link-two.$D                                             |" >&2 ;;
  silent) ;;
  failed)
    # What the real program prints when the tunnel service refuses a quick tunnel, then it ends.
    echo "2026-09-14T10:00:01Z ERR Error unmarshaling QuickTunnel response: error=\"invalid character 'e' looking for beginning of value\" status_code=\"500 Internal Server Error\"" >&2
    echo "failed to request quick Tunnel: Post \"https://api.$D/tunnel\": dial tcp: lookup api.$D: no such host" >&2
    exit 1 ;;
  failedstays)
    echo "failed to request quick Tunnel: Post \"https://api.$D/tunnel\": context deadline exceeded" >&2 ;;
  quiet-exit)
    exit 0 ;;
  longline)
    head -c 70000 /dev/zero | tr '\0' 'x' >&2
    echo " https://hidden-in-long-line.$D" >&2
    echo "2026-09-14T10:00:01Z INF |  https://after-the-long-line.$D  |" >&2 ;;
  exit)
    echo "2026-09-14T10:00:01Z INF |  https://gone-soon.$D  |" >&2
    sleep 0.3
    exit 0 ;;
  late)
    sleep 0.5
    echo "2026-09-14T10:00:01Z INF |  https://late-link.$D  |" >&2 ;;
  *)
    echo "2026-09-14T10:00:01Z INF +--------------------------------------------------------------------------------------------+" >&2
    echo "2026-09-14T10:00:01Z INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |" >&2
    echo "2026-09-14T10:00:01Z INF |  https://quiet-fox-river-12.$D                                                |" >&2
    echo "2026-09-14T10:00:01Z INF +--------------------------------------------------------------------------------------------+" >&2 ;;
esac
echo "2026-09-14T10:00:02Z INF Registered tunnel connection connIndex=0 location=mad01 protocol=quic" >&2
exec sleep 600
