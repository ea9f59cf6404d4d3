"""The report's plot: time per operation against entries in the file, per system, log-log.

report.py calls draw(); matplotlib is Debian's python3-matplotlib, for the system python
(/usr/bin/python3), which scripts/install-deps.sh --bench installs.
"""

FILE_NAME = "latest.png"
PACKAGE = "python3-matplotlib"

# One look per system, the same in every panel.
STYLES = {
    "library (our engine)": {"color": "#1f77b4", "marker": "o"},
    "SQLite (fastest journal mode)": {"color": "#2ca02c", "marker": "s"},
    "ole32 under wine": {"color": "#d62728", "marker": "^"},
}


def fmt_time(us):
    if us >= 1e6:
        return f"{us / 1e6:g} s"
    if us >= 1e3:
        return f"{us / 1e3:g} ms"
    return f"{us:g} µs"


def draw(path, panels):
    """Writes the PNG at path. panels: {title: {system: {entries: µs or None}}}.

    Returns True, or why there is no plot (matplotlib missing, or no figures at all), in which
    case no file is left at path.
    """
    import os

    if not any(us for systems in panels.values() for points in systems.values()
               for us in points.values()):
        if os.path.exists(path):
            os.remove(path)
        return "no figures to plot"
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FuncFormatter
    except ImportError:
        if os.path.exists(path):
            os.remove(path)
        return f"matplotlib is missing (Debian's {PACKAGE}: scripts/install-deps.sh --bench)"

    sizes = sorted({n for systems in panels.values() for points in systems.values() for n in points})
    fig, axes = plt.subplots(1, len(panels), figsize=(5.2 * len(panels), 4.4), sharey=True,
                             squeeze=False)
    for ax, (title, systems) in zip(axes[0], panels.items()):
        for system, points in systems.items():
            pts = sorted((n, us) for n, us in points.items() if us)
            if not pts:
                continue
            style = STYLES.get(system, {})
            ax.plot([n for n, _ in pts], [us for _, us in pts], label=system, linewidth=1.8,
                    markersize=6, **style)
            for n, us in pts:
                # The fastest system's figure goes below its point, the others' above, so that two
                # close figures do not overprint each other.
                lowest = min(p[n] for p in systems.values() if p.get(n)) == us
                ax.annotate(fmt_time(float(f"{us:.3g}")), (n, us), textcoords="offset points",
                            xytext=(5, -11 if lowest else 5), fontsize=7,
                            color=style.get("color", "black"))
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(sizes)
        ax.set_xticklabels([f"{n:,}" for n in sizes])
        ax.set_xlim(sizes[0] / 2, sizes[-1] * 3)
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: fmt_time(v)))
        ax.set_title(title)
        ax.set_xlabel("entries in the file")
        ax.grid(True, which="major", linestyle=":", linewidth=0.6)
    axes[0][0].set_ylabel("time per operation (open, one call, close)")
    axes[0][0].legend(fontsize=8, loc="upper left")
    fig.tight_layout()
    # No timestamp in the file, so that an unchanged report gives an unchanged image.
    fig.savefig(path, dpi=110, metadata={"Software": None})
    plt.close(fig)
    return True
