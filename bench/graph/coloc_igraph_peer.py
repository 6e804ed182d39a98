"""igraph as the peer of the adjacency fold: one round over one edge list.

Loads the "u v" lines as a directed graph and answers the fold's four
questions, each timed on its own after the load, printing one line a figure:
  load SECONDS
  degree SECONDS MAX_DEGREE DEGREE_SUM
  wcc SECONDS COMPONENTS LARGEST   (components of the vertices with an edge)
  pagerank SECONDS TOP_ID
  triangles SECONDS COUNT          (the simple undirected graph's)
Usage: coloc_igraph_peer.py EDGE_LIST DAMPING
"""
import sys
import time

import igraph


def main():
    path, damping = sys.argv[1], float(sys.argv[2])
    t = time.perf_counter()
    g = igraph.Graph.Read_Edgelist(path, directed=True)
    print("load %.6f" % (time.perf_counter() - t))

    t = time.perf_counter()
    deg = g.degree(mode="all", loops=True)
    secs = time.perf_counter() - t
    print("degree %.6f %d %d" % (secs, max(deg), sum(deg)))

    t = time.perf_counter()
    comps = g.connected_components(mode="weak")
    secs = time.perf_counter() - t
    # Vertices without an edge are ids the list skipped over: the fold has no
    # such node, igraph has one singleton component for each.
    bare = sum(1 for d in deg if d == 0)
    print("wcc %.6f %d %d" % (secs, len(comps) - bare, max(comps.sizes())))

    t = time.perf_counter()
    pr = g.pagerank(damping=damping, directed=True)
    secs = time.perf_counter() - t
    print("pagerank %.6f %d" % (secs, max(range(len(pr)), key=pr.__getitem__)))

    t = time.perf_counter()
    u = g.as_undirected()
    u.simplify()
    count = len(u.list_triangles())
    secs = time.perf_counter() - t
    print("triangles %.6f %d" % (secs, count))


if __name__ == "__main__":
    main()
