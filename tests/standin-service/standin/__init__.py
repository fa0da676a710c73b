"""Areas of the stand-in service."""
