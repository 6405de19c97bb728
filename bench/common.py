"""Timing helpers: every benchmark reports ours against a peer measured in the same run."""
import timeit


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def report(name, ours, peer, peer_name):
    t_ours, t_peer = best(*ours), best(*peer)
    print(f"{name:40} {t_ours * 1e6:10.2f} us  vs {peer_name:28} {t_peer * 1e6:10.2f} us"
          f"  ratio {t_peer / t_ours:6.2f}x")
