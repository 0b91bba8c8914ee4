#!/usr/bin/env python3
"""Checks a trace picture against the tables of the same run:
trace_check.py TRACE_SVG COMPONENTS_CSV [SAMPLES_CSV BURN_IN_ROUNDS]

1. the picture is well-formed XML (an SVG root);
2. its panels are titled "-2logL" (when the components table has it, first) and the
   covariance elements of the components table, in the table's order;
3. every line read back through its panel's axis labels (the first and the last tick
   label give pixel -> value) is on the values: for REML the smallest -2 log L drawn is the
   table's; for a sampler, chain 1 has BURN_IN_ROUNDS + the sampling rounds points and
   its points after the burn-in are the rows of the samples table, round by round, and
   the end of the burn-in is marked at BURN_IN_ROUNDS.
Exit status 1 with the faults on standard output."""
import csv
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2000/svg}"
faults = []


def axis(panel, cls, coordinate):
    labels = [t for t in panel.iter(NS + "text") if t.get("class") == cls]
    (p0, v0), (p1, v1) = [(float(t.get(coordinate)), float(t.text)) for t in (labels[0], labels[-1])]
    scale = (v1 - v0) / (p1 - p0)
    return (lambda p: v0 + (p - p0) * scale), abs(scale)


def line(panel, cls):
    for p in panel.iter(NS + "polyline"):
        if p.get("class") == cls:
            return [tuple(float(v) for v in pair.split(",")) for pair in p.get("points").split()]
    return []


def main(svg_name, components_name, samples_name=None, burn_in=None):
    root = ET.parse(svg_name).getroot()
    if root.tag != NS + "svg":
        faults.append("root is " + root.tag)
    with open(components_name) as f:
        table = {row["name"]: row["value"] for row in csv.DictReader(f)}
    elements = [n for n in table if not n.startswith(("ratio:", "phenotypic:")) and n != "-2logL"]
    panels = [g for g in root.iter(NS + "g") if g.get("class") == "panel"]
    titles = [next(t.text for t in g.iter(NS + "text") if t.get("class") == "title") for g in panels]
    expected = (["-2logL"] if "-2logL" in table else []) + elements
    if titles != expected:
        faults.append("panels %s, expected %s" % (titles, expected))
        return
    by_title = dict(zip(titles, panels))
    if "-2logL" in table:
        panel = by_title["-2logL"]
        y, per_pixel = axis(panel, "y-tick", "y")
        best = min(y(py) for _, py in line(panel, "chain1"))
        if abs(best - float(table["-2logL"])) > 0.01 * per_pixel + 1e-9 * abs(best):
            faults.append("smallest -2logL drawn %.6f, table %s" % (best, table["-2logL"]))
    if samples_name is None:
        return
    burn_in = int(burn_in)
    with open(samples_name) as f:
        rows = list(csv.DictReader(f))
    for name in elements:
        panel = by_title[name]
        x, x_per_pixel = axis(panel, "x-tick", "x")
        y, y_per_pixel = axis(panel, "y-tick", "y")
        drawn = [(x(px), y(py)) for px, py in line(panel, "chain1")]
        if len(drawn) != burn_in + len(rows):
            faults.append("%s: %d points, expected %d" % (name, len(drawn), burn_in + len(rows)))
            continue
        for (round_x, value), row in zip(drawn[burn_in:], rows):
            if abs(round_x - burn_in - int(row["round"])) > 0.01 * x_per_pixel or \
                    abs(value - float(row[name])) > 0.01 * y_per_pixel:
                faults.append("%s: drawn (%g, %g), sampled round %s value %s"
                              % (name, round_x, value, row["round"], row[name]))
                break
        markers = [l for l in panel.iter(NS + "line") if l.get("class") == "burn-in"]
        if burn_in > 0 and (len(markers) != 1 or abs(x(float(markers[0].get("x1"))) - burn_in) > 0.01 * x_per_pixel):
            faults.append("%s: the end of the burn-in is not marked at round %d" % (name, burn_in))


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except ET.ParseError as e:
        faults.append("%s is not well-formed: %s" % (sys.argv[1], e))
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)
