#!/usr/bin/env python3
"""The peers of graph_reach_bench: a breadth-first search from one seed over
a directed edge list ("src dst" per line, ids 0..n-1), timed without the
load. Prints "seconds reached hash" on one line; hash is the sum of
id * 0x9E3779B97F4A7C15 modulo 2^64 over the reached ids.

Usage: graph_reach_peer.py igraph|networkx EDGES N SEED
"""
import sys
import time

MIX = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1


def digest(ids):
    h = 0
    for v in ids:
        h = (h + v * MIX) & MASK
    return h


def main():
    kind, path, n, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if kind == "igraph":
        import igraph

        g = igraph.Graph.Read_Edgelist(path, directed=True)
        if g.vcount() < n:
            g.add_vertices(n - g.vcount())
        start = time.perf_counter()
        vids, _layers, _parents = g.bfs(seed, mode="out")
        secs = time.perf_counter() - start
        print(f"{secs:.9f} {len(vids)} {digest(vids)}")
    elif kind == "networkx":
        import networkx as nx

        g = nx.read_edgelist(path, create_using=nx.DiGraph, nodetype=int)
        start = time.perf_counter()
        reached = [seed] + [v for _u, v in nx.bfs_edges(g, seed)]
        secs = time.perf_counter() - start
        print(f"{secs:.9f} {len(reached)} {digest(reached)}")
    else:
        sys.exit(f"unknown peer {kind}")


if __name__ == "__main__":
    main()
