"""Companion tools for dururovezo: building segmenter data files from a
segmented corpus, evaluating a segmenter, and the bundled demo model."""
