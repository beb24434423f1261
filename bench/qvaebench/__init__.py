"""qvae beside bogofilter: speed, memory and accuracy on labelled samples.

    python3 -m bench.qvaebench compare [options]   speed, CPU and memory
    python3 -m bench.qvaebench eval [options]      accuracy on the held-out half
    python3 -m bench.qvaebench kfold [options] SAMPLE...   k-fold, both filters

Every division of a sample into training and test mails, and every arrival
order, comes from qvae-tune (--folds-out): the replays of bogofilter here
and the tuner's replays of qvae run over the same folds.
"""
