"""Tests that need a real peer (network namespaces, PipeWire, avahi,
gmediarender, a D-Bus daemon) skip with their reason on a desktop that lacks
it, but fail under CI (the CI variable set and not empty): a green CI run must
mean that the peers really ran."""

import os

import pytest


def running_in_ci():
    return bool(os.environ.get("CI"))


def peer_unavailable(reason):
    if running_in_ci():
        pytest.fail(f"a required test peer is missing under CI: {reason}", pytrace=False)
    pytest.skip(reason)
