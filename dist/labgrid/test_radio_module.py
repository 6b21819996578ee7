"""The radio module of the environment's main target: flashed by duplink,
then reached through its console on the same port."""


def test_the_module_takes_the_firmware(strategy):
    strategy.transition("console")
    outcome = strategy.outcome
    assert outcome.done, "%s (duplink status %d): %s" % (outcome.cause, outcome.status, outcome.text)
