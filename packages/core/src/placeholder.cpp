namespace quenlark_core {}
